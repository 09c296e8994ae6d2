// Handshakes per second against a server, through the msquic API: each
// connection is started, waited for until it is usable (connected, ticket
// received), and closed, one after another; either every one from scratch
// or every one resuming with the first connection's ticket. The rate counts
// the time from start to usable only (closing periods are not handshakes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nalo::bench {

struct HandshakeRate {
    bool ok = false;
    std::string error;
    size_t connections = 0;
    size_t resumed = 0; // connections the server accepted the ticket on
    double perSecond = 0;
};

HandshakeRate measureHandshakes(uint16_t port, size_t connections, bool resume);

} // namespace nalo::bench
