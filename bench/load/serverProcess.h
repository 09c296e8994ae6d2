// The media server as a process of its own, so its memory can be read apart
// from the clients': started with a throwaway certificate, its port and CA
// file read from the lines it prints, stopped with SIGTERM.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace nalo::bench {

class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess(); // stops
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool start(const std::string& program, std::string& error);
    void stop();
    uint16_t port() const { return port_; }
    const std::string& caFile() const { return caFile_; }
    // Resident memory now (from /proc), 0 when unknown.
    uint64_t rssBytes() const;

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string caFile_;
};

} // namespace nalo::bench
