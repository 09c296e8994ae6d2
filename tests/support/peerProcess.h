// Runs an external QUIC peer (Debian's ngtcp2 example programs) for interop
// tests and benchmarks: start, find the UDP port it bound, wait for its exit,
// stop it. Every wait is bounded.
#pragma once

#include "tests/support/uniqueFd.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nalo::testsupport {

// Absolute path of the first candidate that exists and is executable; empty if none.
std::string findProgram(const std::vector<std::string>& candidates);

class PeerProcess {
public:
    // Starts `program` with `args` in `workDir` (empty: inherited); stdout and
    // stderr go to `logFile`. Throws std::runtime_error if it cannot start.
    PeerProcess(const std::string& program, const std::vector<std::string>& args, const std::string& logFile,
                const std::string& workDir = "");
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The port of the first UDP socket the process has bound, once it has one;
    // 0 if it exits or the timeout passes first. Lets the peer bind port 0.
    uint16_t waitUdpPort(std::chrono::milliseconds timeout);
    // Whether the process comes to serve on this UDP port (a restart on a
    // known port) before it exits or the timeout passes.
    bool waitHoldsUdpPort(uint16_t port, std::chrono::milliseconds timeout);
    // The exit status (as from waitpid) once it exits; nullopt on timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    // SIGTERM, a bounded grace period, then SIGKILL; always reaps.
    void stop();
    std::string log() const;

private:
    pid_t pid_ = -1;
    UniqueFd pidFd_;
    std::optional<int> exitStatus_;
    std::string logFile_;
};

} // namespace nalo::testsupport
