#include "quicclient/connection/callResult.h"

namespace quicclient::client {

const char* refusalName(Refusal refusal)
{
    switch (refusal) {
    case Refusal::None: return "none";
    case Refusal::NotInitialized: return "not initialized";
    case Refusal::NoConnection: return "no connection";
    case Refusal::Reconnecting: return "reconnecting";
    case Refusal::TooLarge: return "too large";
    case Refusal::ChannelNotOpen: return "channel not open";
    case Refusal::BacklogFull: return "backlog full";
    case Refusal::ConnectionClosed: return "connection closed";
    case Refusal::ConnectionLost: return "connection lost";
    case Refusal::TransportRefused: return "refused by the transport";
    }
    return "unknown";
}

CallResult CallResult::fromStatus(QUIC_STATUS status)
{
    if (QUIC_SUCCEEDED(status)) {
        return accepted(status);
    }
    // Our transport (and msquic) answer ABORTED once the connection was
    // closed from the other side; the state change is an event behind it.
    if (status == QUIC_STATUS_ABORTED) {
        return refused(Refusal::ConnectionLost, status);
    }
    return refused(Refusal::TransportRefused, status);
}

} // namespace quicclient::client
