// Why and by whom a connection is closing: recorded once when the close
// begins, reported in SHUTDOWN_INITIATED_* and in every stream's
// SHUTDOWN_COMPLETE. Build one through the named constructors.
#pragma once

#include <msquic.h>

namespace nalo::transport {

struct CloseInfo {
    enum class Initiator { App, Transport, Peer };

    QUIC_STATUS status = QUIC_STATUS_SUCCESS;
    QUIC_UINT62 errorCode = 0; // wire error code (application or transport)
    Initiator initiator = Initiator::Transport;
    bool remotely = false; // the peer's CONNECTION_CLOSE ended it

    // Our app shut the connection down (ConnectionShutdown, or Close).
    static CloseInfo byApp(QUIC_UINT62 appErrorCode, QUIC_STATUS status = QUIC_STATUS_SUCCESS)
    {
        return {status, appErrorCode, Initiator::App, false};
    }
    // Our transport gave up: timeout, unreachable peer, TLS or protocol error.
    static CloseInfo byTransport(QUIC_STATUS status, QUIC_UINT62 wireErrorCode = 0)
    {
        return {status, wireErrorCode, Initiator::Transport, false};
    }
    // The peer's app closed it with its own error code.
    static CloseInfo byPeerApp(QUIC_UINT62 appErrorCode)
    {
        return {QUIC_STATUS_ABORTED, appErrorCode, Initiator::Peer, true};
    }
    // The peer's transport closed it with a transport error.
    static CloseInfo byPeerTransport(QUIC_STATUS status, QUIC_UINT62 wireErrorCode)
    {
        return {status, wireErrorCode, Initiator::Transport, true};
    }

    bool isByApp() const { return initiator == Initiator::App; }
};

} // namespace nalo::transport
