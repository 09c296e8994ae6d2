// NaloQuicConnection, health half: the connection's state, the reason of its
// failure, and its channels' send backlog.

#include <cstdio>
#include <utility>

#include "quicclient/connection/detail/failureReason.h"
#include "quicclient/connection/naloQuicConnection.h"

namespace quicclient::client {

namespace {

// Failed and Closed are final; Connecting follows Idle only; Connected
// follows Connecting (or a later reconnection).
bool isAllowed(ConnectionState from, ConnectionState to)
{
    if (from == to || from == ConnectionState::Failed || from == ConnectionState::Closed) {
        return false;
    }
    switch (to) {
    case ConnectionState::Idle: return false;
    case ConnectionState::Connecting: return from == ConnectionState::Idle;
    case ConnectionState::Connected:
        return from == ConnectionState::Connecting || from == ConnectionState::Reconnecting;
    default: return true;
    }
}

} // namespace

void NaloQuicConnection::attachHealth(std::shared_ptr<ConnectionHealth> health)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    health_ = std::move(health);
    generation_ = health_->beginConnection();
}

void NaloQuicConnection::attachBacklog(std::shared_ptr<ChannelBacklog> backlog)
{
    backlog_ = std::move(backlog);
}

ConnectionState NaloQuicConnection::connectionState()
{
    return stateView_.load();
}

ConnectionFailure NaloQuicConnection::lastFailure()
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return failure_;
}

uint64_t NaloQuicConnection::pendingBytes(const std::string& _channelName)
{
    return backlog_->pendingBytes(_channelName);
}

void NaloQuicConnection::moveTo(ConnectionState next, const ConnectionFailure* failure)
{
    std::shared_ptr<ConnectionHealth> health;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!isAllowed(state_, next)) {
            return;
        }
        state_ = next;
        stateView_.store(next);
        if (failure != nullptr) {
            failure_ = *failure;
        }
        health = health_;
        health->post(generation_, next, failure);
    }
    // The callback may run here; this object may not be touched after it
    // (an owner may delete a closed connection at once).
    health->deliver();
}

void NaloQuicConnection::onShutdownInitiated(const QUIC_CONNECTION_EVENT& event)
{
    detail::ShutdownFacts facts;
    facts.byPeer = event.Type == QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER;
    if (facts.byPeer) {
        facts.errorCode = event.SHUTDOWN_INITIATED_BY_PEER.ErrorCode;
    } else {
        facts.status = event.SHUTDOWN_INITIATED_BY_TRANSPORT.Status;
        facts.errorCode = event.SHUTDOWN_INITIATED_BY_TRANSPORT.ErrorCode;
        if (facts.status == QUIC_STATUS_UNREACHABLE) {
            // Whether anything went out tells a name that never resolved
            // from a port where nothing listens.
            facts.packetsSent = packetsSent();
        }
    }
    facts.handshakeDone = handshakeDone_.load();
    facts.host = startHost_;
    facts.port = startPort_;
    const ConnectionFailure failure = detail::describeShutdown(facts);
    moveTo(ConnectionState::Failed, &failure);
}

std::optional<uint64_t> NaloQuicConnection::packetsSent()
{
    const HQUIC handle = connection_.load();
    if (handle == nullptr || msQuic_->GetParam == nullptr) {
        return std::nullopt;
    }
    QUIC_STATISTICS statistics{};
    uint32_t length = sizeof statistics;
    if (QUIC_FAILED(msQuic_->GetParam(handle, QUIC_PARAM_CONN_STATISTICS, &length, &statistics))) {
        return std::nullopt;
    }
    return statistics.Send.TotalPackets;
}

bool NaloQuicConnection::sendOnChannel(const std::shared_ptr<QuicStream>& stream, const uint8_t* data,
                                       uint32_t size, QUIC_SEND_FLAGS flags, const std::string& channel)
{
    if (!stream) {
        return false;
    }
    ChannelBacklog::Attempt attempt = backlog_->reserve(channel, size);
    if (!attempt.accepted) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "send refused: %s has %llu bytes pending, %u more would pass its cap of %llu",
                      channel.c_str(), static_cast<unsigned long long>(attempt.pendingBytes), size,
                      static_cast<unsigned long long>(attempt.capBytes));
        internalLog(line);
        return false;
    }
    return stream->sendReserved(data, size, flags, std::move(attempt.reservation));
}

} // namespace quicclient::client
