// The kernel's own transports as references through the emulated link: a
// TCP bulk echo with a chosen congestion controller (the kernel's CUBIC or
// BBR on both ends) and a UDP echo that checks the link's rate.
#pragma once

#include "tools/common/uniqueFd.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace nalo::bench {

// Server side: one TCP echo listener per congestion controller and a UDP
// echo, each on its own port at address. Echoes until destroyed.
class EchoServers {
public:
    struct Listener {
        std::string congestionControl;
        uint16_t port = 0;
    };
    EchoServers() = default;
    ~EchoServers();
    EchoServers(const EchoServers&) = delete;
    EchoServers& operator=(const EchoServers&) = delete;

    bool start(const std::string& address, const std::vector<Listener>& tcp, uint16_t udpPort,
               std::string* error);

private:
    void acceptLoop(int listenFd, std::string congestionControl);
    void udpLoop(int fd);

    std::atomic<bool> stopping_{false};
    std::vector<tools::UniqueFd> sockets_;
    std::vector<std::thread> threads_;
};

// Client side: bytes echoed back within `seconds` of the connect, in bits
// per second each way, with both ends' congestion controller set to cc
// (the server's listener for cc must be at port). Negative on failure.
double tcpEchoBitsPerSecond(const std::string& address, uint16_t port, const std::string& cc, double seconds,
                            std::string* error);

// 1200-byte datagrams offered at overdrive times rateBitsPerSecond for
// `seconds` to the UDP echo; what came back, in bits per second. Loss on
// both ways counts against it.
double udpEchoBitsPerSecond(const std::string& address, uint16_t port, double rateBitsPerSecond,
                            double seconds);

} // namespace nalo::bench
