// What the tool can tell about the library's connection. Readiness is read
// through flags that write no log line, so waiting for a connection never
// floods a verbose log. The reasons are worded from what the library reports
// today (usable, or ended); when the library reports why a connection ended,
// this is the one place to turn that into the tool's message.
#pragma once

#include <string>

namespace quicclient::client {
class NaloQuicClient;
}

namespace nalo::tools {

// Handshake done and resumption ticket issued: the library's "connected".
bool isUsable(quicclient::client::NaloQuicClient& client);

// True once the connection's handle is closed: nothing more will happen on it.
bool hasEnded(quicclient::client::NaloQuicClient& client);

// Why a connection that never became usable failed, and why one that was
// usable stopped being so.
std::string notUsableReason(quicclient::client::NaloQuicClient& client, const std::string& where,
                            long long waitedMs);
std::string lostReason(quicclient::client::NaloQuicClient& client);

} // namespace nalo::tools
