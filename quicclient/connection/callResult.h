#pragma once

// CallResult: what the client's internal channel calls (sends and opens)
// return, so a caller can tell why one was refused without asking the
// connection's state afterwards. The interface's own calls (send, send2,
// openStream, openStream2) keep returning bool: CallResult::ok().

#include <msquic.h>

#include "quicclient/export.h"

namespace quicclient::client {

enum class Refusal {
    None,             // accepted
    NotInitialized,   // initialize() has not succeeded
    NoConnection,     // no connect() yet, or the QUIC runtime is off
    Reconnecting,     // a reconnect is under way: nothing could go
    TooLarge,         // the size does not fit the call
    ChannelNotOpen,   // no stream open for the channel (never opened, closed, or ended by the peer)
    BacklogFull,      // the channel's cap on bytes in flight would be passed
    ConnectionClosed, // the connection's handle is closed or closing
    ConnectionLost,   // the transport already read the server's close: the state follows
    TransportRefused, // the transport refused the call for another reason (status)
};

// "none", "reconnecting", ...: for logs and tools.
NALO_EXPORT const char* refusalName(Refusal refusal);

struct CallResult {
    Refusal refusal = Refusal::None;
    // The transport's status when it refused (or accepted) the call.
    QUIC_STATUS status = QUIC_STATUS_SUCCESS;

    bool ok() const { return refusal == Refusal::None; }
    static CallResult accepted(QUIC_STATUS status = QUIC_STATUS_SUCCESS) { return {Refusal::None, status}; }
    static CallResult refused(Refusal why, QUIC_STATUS status = QUIC_STATUS_SUCCESS) { return {why, status}; }
    // A status the transport returned: accepted, lost (it read the peer's
    // close) or refused.
    static CallResult fromStatus(QUIC_STATUS status);
};

} // namespace quicclient::client
