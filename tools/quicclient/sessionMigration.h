// Moving a streaming session's connection mid-stream (stream
// --migrate-after): to 127.0.0.2 when the session runs over 127.0.0.1 (any
// loopback address answers on Linux), else to a new port on the address in
// use. The connection stays the same one; only its path changes.
#pragma once

#include <string>

namespace quicclient::client {
class NaloQuicClient;
}

namespace nalo::tools {

struct SessionMove {
    bool accepted = false;
    std::string from; // "address:port" before the move
    std::string to;   // the address asked for ("127.0.0.2" or "a new port")
};

SessionMove moveSessionConnection(quicclient::client::NaloQuicClient& client);

// "address:port" the session's connection sends from; empty when unknown.
std::string sessionLocalAddress(quicclient::client::NaloQuicClient& client);

} // namespace nalo::tools
