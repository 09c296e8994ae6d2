// One line per event on stderr, serialised across the transport's threads.
#pragma once

#include <string>

namespace nalo::tools {

class ServerLog {
public:
    ServerLog(std::string prefix, bool enabled) : prefix_(std::move(prefix)), enabled_(enabled) {}
    bool enabled() const { return enabled_; }
    void line(const std::string& text) const;

private:
    std::string prefix_;
    bool enabled_;
};

} // namespace nalo::tools
