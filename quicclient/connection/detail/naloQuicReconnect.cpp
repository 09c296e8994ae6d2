// NaloQuicConnection, reconnect half: the resumption ticket it keeps and
// offers, and what the client's reconnect thread needs from an attempt.

#include <cstdio>
#include <utility>

#include "platform/androidlog/androidLog.h"
#include "quicclient/connection/detail/secretBytes.h"
#include "quicclient/connection/naloQuicConnection.h"

namespace quicclient::client {

void NaloQuicConnection::setReconnectHooks(LossHook onLoss, ReadyHook onReady)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lossHook_ = std::move(onLoss);
    readyHook_ = std::move(onReady);
}

void NaloQuicConnection::beginAsReconnect(std::vector<uint8_t> ticket)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        voice_ = Voice::AttemptQuiet;
        // The client already reports Reconnecting; the attempt goes from
        // there straight to Connected (Connecting follows Idle only).
        state_ = ConnectionState::Reconnecting;
    }
    if (!ticket.empty()) {
        // The ticket resumed with is a ticket held: the attempt is usable at
        // its handshake, without waiting for the server's next one.
        setTicketIssued(true);
    }
    std::lock_guard<std::mutex> lock(ticketMutex_);
    detail::wipeBytes(ticket_);
    ticket_ = std::move(ticket);
}

void NaloQuicConnection::keepTicket(const uint8_t* bytes, uint32_t length)
{
    if (bytes == nullptr || length == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(ticketMutex_);
    detail::wipeBytes(ticket_);
    ticket_.assign(bytes, bytes + length);
}

std::vector<uint8_t> NaloQuicConnection::resumptionTicket()
{
    std::lock_guard<std::mutex> lock(ticketMutex_);
    return ticket_;
}

void NaloQuicConnection::offerTicket(HQUIC handle)
{
    // A copy, so no lock is held across the transport call; wiped after it.
    std::vector<uint8_t> ticket = resumptionTicket();
    if (ticket.empty()) {
        return;
    }
    const QUIC_STATUS status = msQuic_->SetParam(handle, QUIC_PARAM_CONN_RESUMPTION_TICKET,
                                                 static_cast<uint32_t>(ticket.size()), ticket.data());
    detail::wipeBytes(ticket);
    if (QUIC_FAILED(status)) {
        internalLog("resumption ticket refused by the transport; full handshake");
    }
}

bool NaloQuicConnection::reopenChannel(const std::string& _channelName)
{
    return openChannel(Channel(_channelName), QUIC_SEND_FLAG_ALLOW_0_RTT).ok();
}

} // namespace quicclient::client
