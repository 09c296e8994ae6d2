// NaloQuicConnection, the wait for the resumption ticket: a connection is
// usable only with a ticket, and a server that never issues one must not
// leave the app "connecting" until the idle timeout (or for ever, with
// keep-alives). After the handshake the connection waits MAX_TICKET_WAIT_MS
// for it, then reports the server issued none (or, when the app opted in,
// counts the connection usable without one).

#include <chrono>

#include "quicclient/connection/naloQuicConnection.h"

namespace quicclient::client {

void NaloQuicConnection::setUsableWithoutTicket(bool _usable)
{
    usableWithoutTicket_ = _usable;
}

void NaloQuicConnection::setReceiveLimit(uint64_t _limitBytes)
{
    receiveLimitBytes_.store(_limitBytes);
}

void NaloQuicConnection::startTicketWait()
{
    std::lock_guard<std::mutex> lock(ticketWaitMutex_);
    if (ticketWait_.joinable() || ticketWaitOver_) {
        return;
    }
    ticketWait_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(ticketWaitMutex_);
        const bool over = ticketWaitChanged_.wait_for(lock, std::chrono::milliseconds(MAX_TICKET_WAIT_MS),
                                                      [this] { return ticketWaitOver_; });
        ticketWaitOver_ = true;
        lock.unlock();
        if (!over && !ticketIssued_.load()) {
            onNoTicket();
        }
    });
}

void NaloQuicConnection::endTicketWait(bool join)
{
    std::thread waiting;
    {
        std::lock_guard<std::mutex> lock(ticketWaitMutex_);
        ticketWaitOver_ = true;
        if (join && ticketWait_.joinable() && ticketWait_.get_id() != std::this_thread::get_id()) {
            waiting = std::move(ticketWait_);
        }
    }
    ticketWaitChanged_.notify_all();
    if (waiting.joinable()) {
        waiting.join();
    }
}

ChannelFailureHook NaloQuicConnection::channelFailureHook()
{
    std::shared_ptr<ConnectionHealth> health;
    ConnectionHealth::Generation generation = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        health = health_;
        generation = generation_;
    }
    // Holds the health record, never this object: a stream may outlive it.
    return [health, generation](const std::string& channel, const ConnectionFailure& failure) {
        health->reportChannelFailure(generation, channel, failure);
    };
}

void NaloQuicConnection::onNoTicket()
{
    if (usableWithoutTicket_) {
        internalLog("no resumption ticket from the server; usable without one as asked");
        ticketWaived_.store(true);
        onUsable();
        return;
    }
    ConnectionFailure failure;
    failure.status = QUIC_STATUS_NOT_SUPPORTED;
    failure.reason = "the server issued no resumption ticket";
    internalLog(failure.reason);
    moveTo(ConnectionState::Failed, &failure);
    // Failed is final: the connection is ended so nothing waits on it.
    shutdownConnection();
}

} // namespace quicclient::client
