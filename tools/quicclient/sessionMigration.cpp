#include "sessionMigration.h"

#include <quicclient/client/NaloQuicClient.h>

namespace nalo::tools {

namespace {
// The address a loopback session moves to: another address of 127/8, so the
// server sees a new client address and not only a new port.
constexpr const char* kLoopbackMoveFrom = "127.0.0.1:";
constexpr const char* kLoopbackMoveTo = "127.0.0.2";
} // namespace

std::string sessionLocalAddress(quicclient::client::NaloQuicClient& client)
{
    auto* connection = client.getConnection();
    return connection != nullptr ? connection->localAddress() : std::string();
}

SessionMove moveSessionConnection(quicclient::client::NaloQuicClient& client)
{
    SessionMove move;
    move.from = sessionLocalAddress(client);
    if (move.from.rfind(kLoopbackMoveFrom, 0) == 0) {
        move.to = kLoopbackMoveTo;
        move.accepted = client.rebind(move.to);
    } else {
        move.to = "a new port";
        move.accepted = client.migrate();
    }
    return move;
}

} // namespace nalo::tools
