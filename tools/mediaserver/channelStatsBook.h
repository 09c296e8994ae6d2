// Server-wide byte counts per channel, updated from the transport's threads
// and read by the application.
#pragma once

#include "mediaServer.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace nalo::tools {

class ChannelStatsBook {
public:
    void addIn(const std::string& channel, uint64_t bytes);
    void addOut(const std::string& channel, uint64_t bytes);
    std::vector<ChannelStats> snapshot() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, ChannelStats> byChannel_;
};

} // namespace nalo::tools
