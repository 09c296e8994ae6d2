// A UDP relay on loopback that drops, reorders and duplicates datagrams with a
// seeded generator, placed between one client and a server. Each direction
// draws from its own generator, so the sequence of decisions per direction is
// the same on every run with the same seed. Two controls play a moving
// network: rebind() gives the relay's server side a new port (a NAT
// rebinding, seen by the server as its client's new address), and
// dropFromClientAddress() blackholes one client address (a path the server
// can never answer).
#pragma once

#include "tests/support/uniqueFd.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nalo::testsupport {

struct LossProfile {
    double lossRate = 0.05;
    double reorderRate = 0.05;   // held back and sent after the next datagram
    double duplicateRate = 0.02; // sent twice
    uint32_t seed = 1;
};

struct RelayStats {
    uint64_t forwarded = 0;
    uint64_t dropped = 0;
    uint64_t reordered = 0;
    uint64_t duplicated = 0;
    uint64_t rebinds = 0;    // rebind() requests carried out
    uint64_t blackholed = 0; // datagrams from the blackholed client address
};

class LossyRelay {
public:
    // Binds 127.0.0.1 port 0 for the client and forwards to 127.0.0.1:serverPort.
    LossyRelay(uint16_t serverPort, LossProfile profile);
    ~LossyRelay();
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;

    uint16_t port() const { return port_; }
    RelayStats stats() const;
    // The datagrams the client sent before the server's first one reached
    // the relay (its first flight), as they arrived; what an on-path
    // attacker would capture to replay.
    std::vector<std::vector<uint8_t>> clientFirstFlight() const;
    // From the next datagram on, the server sees the relay (and so the
    // client) from a new source port. Thread-safe.
    void rebind();
    // Datagrams from this client IPv4 address ("127.0.0.2") are dropped
    // from now on, uncounted as loss; "" lifts it. Thread-safe.
    void dropFromClientAddress(const std::string& address);

private:
    void run();

    LossProfile profile_;
    UniqueFd front_;  // faces the client
    UniqueFd back_;   // connected to the server
    UniqueFd wakeup_; // eventfd that ends the loop
    uint16_t port_ = 0;
    std::atomic<uint64_t> forwarded_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> reordered_{0};
    std::atomic<uint64_t> duplicated_{0};
    mutable std::mutex flightMutex_;
    std::vector<std::vector<uint8_t>> firstFlight_; // guarded by flightMutex_
    bool serverSpoke_ = false;                      // guarded by flightMutex_
    std::atomic<uint64_t> rebinds_{0};
    std::atomic<uint64_t> blackholed_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> rebindRequested_{false};
    std::atomic<uint32_t> blackholedAddress_{0}; // network order; 0 = none
    uint16_t serverPort_ = 0;
    std::thread thread_;
};

} // namespace nalo::testsupport
