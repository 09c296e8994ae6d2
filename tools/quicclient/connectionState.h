// What the tool tells about the library's connection, worded from the
// client's connection state and the reason of its last failure. Reading the
// state writes no log line, so waiting for a connection never floods a
// verbose log.
#pragma once

#include <string>

namespace quicclient::client {
class NaloQuicClient;
}

namespace nalo::tools {

// Handshake done and resumption ticket issued: the library's "connected".
bool isUsable(quicclient::client::NaloQuicClient& client);

// The library is replacing a lost connection (a reconnect policy is set).
bool isReconnecting(quicclient::client::NaloQuicClient& client);

// True once the connection failed or was closed: nothing more will happen on it.
bool hasEnded(quicclient::client::NaloQuicClient& client);

// Why a connection that never became usable failed (waitedMs: how long the
// tool waited for it), and why one that was usable stopped being so.
std::string notUsableReason(quicclient::client::NaloQuicClient& client, const std::string& where,
                            long long waitedMs);
std::string lostReason(quicclient::client::NaloQuicClient& client);

} // namespace nalo::tools
