// A user-space UDP relay on loopback that shapes both directions between one
// client and one server like a real access link: rate limit, propagation
// delay, jitter, random and burst loss, reordering, a drop-tail bottleneck
// queue, and outages. The kernel's netem is not available on every machine
// that runs the benchmarks; this needs nothing but sockets.
#pragma once

#include "tools/common/uniqueFd.h"
#include "tools/linkemu/linkShaper.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace nalo::linkemu {

struct LinkProfile {
    LinkDirection up;   // client to server
    LinkDirection down; // server to client
};

struct LinkStats {
    ShaperStats up, down;
};

class LinkEmulator {
public:
    // Listens on listenAddress:listenPort (a loopback address in host order;
    // port 0: an ephemeral port) for the client and relays to
    // 127.0.0.1:serverPort. Whoever writes to the listening address is taken
    // as the client (a reconnect comes from a new port), so a caller that
    // must count every datagram listens on an address of its own in 127/8,
    // where no other process sends. Throws std::runtime_error when a socket
    // cannot be set up.
    LinkEmulator(uint16_t serverPort, LinkProfile profile, uint16_t listenPort = 0,
                 in_addr_t listenAddress = INADDR_LOOPBACK);
    ~LinkEmulator();
    LinkEmulator(const LinkEmulator&) = delete;
    LinkEmulator& operator=(const LinkEmulator&) = delete;

    uint16_t port() const { return port_; }
    in_addr_t address() const { return address_; } // host order
    LinkStats stats() const;
    // Both directions drop everything offered from now for `length`.
    void outage(Duration length);
    // Both directions carry rateBitsPerSecond (0: unlimited) from now on.
    void setRate(double rateBitsPerSecond);

private:
    void run();

    mutable std::mutex mutex_; // the shapers: the relay thread, stats(), outage() and setRate()
    LinkShaper up_, down_;
    tools::UniqueFd front_;  // faces the client
    tools::UniqueFd back_;   // connected to the server
    tools::UniqueFd wakeup_; // eventfd that ends the loop
    uint16_t port_ = 0;
    in_addr_t address_;
    std::thread thread_;
};

// A non-blocking UDP socket bound to address:port (a loopback address in host
// order, 127.0.0.1 unless given; port 0: ephemeral). Throws
// std::runtime_error when it cannot be had.
tools::UniqueFd bindLoopbackUdp(uint16_t port = 0, bool nonBlocking = true,
                                in_addr_t address = INADDR_LOOPBACK);
// Connects a UDP socket to address:port (127.0.0.1 unless given), so plain
// send() reaches it and only its datagrams are read; false when the kernel
// refuses.
bool connectLoopback(int fd, uint16_t port, in_addr_t address = INADDR_LOOPBACK);
// The local port a socket is bound to.
uint16_t boundPort(int fd);

// Parses "50mbit", "20Mbit", "800kbit", "1000000" (bits per second).
bool parseRate(const std::string& text, double& bitsPerSecond);

} // namespace nalo::linkemu
