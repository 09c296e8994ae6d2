#pragma once

// Turns what the transport tells about a connection's end into a
// ConnectionFailure with a reason a person can act on ("connection refused",
// "certificate not trusted: unknown issuer", ...). Pure functions, so the
// whole table is checked without a network.

#include <msquic.h>

#include <cstdint>
#include <optional>
#include <string>

#include "quicclient/connection/connectionHealth.h"

namespace quicclient::client::detail {

// What the connection knows when the transport or the server ends it.
struct ShutdownFacts {
    QUIC_STATUS status = QUIC_STATUS_SUCCESS; // SHUTDOWN_INITIATED_BY_TRANSPORT's status
    uint64_t errorCode = 0;                   // the event's wire or application error code
    bool byPeer = false;                      // SHUTDOWN_INITIATED_BY_PEER
    bool handshakeDone = false;               // CONNECTED was seen
    // For SHUTDOWN_INITIATED_BY_TRANSPORT: whether the server's own
    // CONNECTION_CLOSE (a transport error code) ended it, when the transport
    // can tell (QUIC_PARAM_CONN_NALO_CLOSED_BY_PEER); unknown otherwise, and
    // the reason then reads as it did before the transport could say.
    std::optional<bool> serverClosed;
    // Packets the connection had sent when it ended (from its statistics),
    // when known: none means the destination was never reached at all.
    std::optional<uint64_t> packetsSent;
    std::string host; // as the application gave it
    uint16_t port = 0;
};

ConnectionFailure describeShutdown(const ShutdownFacts& facts);
// ConnectionOpen or ConnectionStart refused synchronously.
ConnectionFailure describeOpenFailure(QUIC_STATUS status);
ConnectionFailure describeStartFailure(QUIC_STATUS status, const std::string& host, uint16_t port);
// The failure for a host text that can be neither an IP address nor a DNS
// name (empty, blanks, a port or path inside, "300.1.2.3", "[::1"), found
// before anything is sent; nothing for a well-formed host.
std::optional<ConnectionFailure> malformedAddress(const std::string& host);
// An IPv4 or IPv6 literal (IPv6 optionally in brackets): never resolved.
bool isIpLiteral(const std::string& host);

} // namespace quicclient::client::detail
