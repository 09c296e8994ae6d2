// NaloQuicConnection: what the app asked for on every connection before it
// starts (a socket hook, a qlog directory), handed to the transport as the
// connection parameters ours adds to msquic's.

#include <utility>

#include "nalo/quicExtensions.h"
#include "quicclient/connection/naloQuicConnection.h"

namespace quicclient::client {

void NaloQuicConnection::setSocketHook(std::shared_ptr<const SocketHook> hook)
{
    socketHook_ = std::move(hook);
}

void NaloQuicConnection::setQlogDirectory(std::string directory)
{
    qlogDirectory_ = std::move(directory);
}

BOOLEAN QUIC_API NaloQuicConnection::socketHookTrampoline(void* context, int fd, int family)
{
    const auto* hook = static_cast<const SocketHook*>(context);
    try {
        return (*hook)(fd, family) ? TRUE : FALSE;
    } catch (...) {
        return FALSE; // the app's exception must not reach the transport's thread
    }
}

bool NaloQuicConnection::applyStartExtras(HQUIC handle)
{
    if (socketHook_ && *socketHook_) {
        NALO_SOCKET_HOOK hook{&NaloQuicConnection::socketHookTrampoline,
                              const_cast<SocketHook*>(socketHook_.get())};
        const QUIC_STATUS status =
            msQuic_->SetParam(handle, QUIC_PARAM_CONN_NALO_SOCKET_HOOK, sizeof hook, &hook);
        if (QUIC_FAILED(status)) {
            internalLog("socket hook refused by the transport: " +
                        std::string(helper->QuicStatusToString(status)));
            return false; // a socket the app could not bind to its network must not be used
        }
    }
    if (!qlogDirectory_.empty()) {
        const QUIC_STATUS status =
            msQuic_->SetParam(handle, QUIC_PARAM_CONN_NALO_QLOG_DIRECTORY,
                              static_cast<uint32_t>(qlogDirectory_.size()), qlogDirectory_.data());
        if (QUIC_FAILED(status)) {
            internalLog("qlog directory refused by the transport: " +
                        std::string(helper->QuicStatusToString(status)));
        }
    }
    return true;
}

} // namespace quicclient::client
