// NaloQuicConnection, health half: the connection's state, the reason of its
// failure, and what its channels have in flight.

#include <utility>

#include "nalo/quicExtensions.h"
#include "quicclient/connection/detail/connectionHandle.h"
#include "quicclient/connection/detail/failureReason.h"
#include "quicclient/connection/naloQuicConnection.h"

namespace quicclient::client {

namespace {

// Failed and Closed are final; Connecting follows Idle only; Connected
// follows Connecting (or a later reconnection).
bool isAllowed(ConnectionState from, ConnectionState to)
{
    // Refusing from == to keeps a repeated event from being reported twice.
    if (from == to || from == ConnectionState::Failed || from == ConnectionState::Closed) {
        return false;
    }
    switch (to) {
    case ConnectionState::Idle: return false;
    case ConnectionState::Connecting: return from == ConnectionState::Idle;
    case ConnectionState::Connected:
        return from == ConnectionState::Connecting || from == ConnectionState::Reconnecting;
    // Reconnecting, Failed and Closed can follow any state that is not final, so a failed
    // ConnectionOpen may go straight from Idle to Failed.
    default: return true;
    }
}

} // namespace

void NaloQuicConnection::attachHealth(std::shared_ptr<ConnectionHealth> health)
{
    std::lock_guard<std::mutex> lock(mutex_);
    health_ = std::move(health);
    generation_ = health_->beginConnection();
}

void NaloQuicConnection::attachBacklog(std::shared_ptr<ChannelBacklog> backlog)
{
    std::lock_guard<std::mutex> lock(mutex_);
    backlog_ = std::move(backlog);
}

ConnectionState NaloQuicConnection::connectionState()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

ConnectionFailure NaloQuicConnection::lastFailure()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

uint64_t NaloQuicConnection::pendingBytes(const std::string& _channelName)
{
    std::shared_ptr<ChannelBacklog> backlog;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        backlog = backlog_;
    }
    return backlog->pendingBytes(_channelName);
}

bool NaloQuicConnection::moveTo(ConnectionState next, const ConnectionFailure* failure, bool silenceAfter)
{
    std::shared_ptr<ConnectionHealth> health;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool silent = voice_ != Voice::Reports;
        if (silenceAfter) {
            voice_ = Voice::TakenOver;
        }
        if (silent) {
            if (failure != nullptr) {
                failure_ = *failure; // kept for the reconnect thread; not reported
            }
            return false;
        }
        if (!isAllowed(state_, next)) {
            return false;
        }
        state_ = next;
        if (failure != nullptr) {
            failure_ = *failure;
        }
        health = health_;
        health->post(generation_, next, failure);
    }
    // The callback may run here; this object may not be touched after it
    // (an owner may delete a closed connection at once).
    health->deliver();
    return true;
}

void NaloQuicConnection::onUsable()
{
    ReadyHook ready;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (voice_ == Voice::AttemptQuiet) {
            ready = readyHook_;
        }
    }
    if (ready) {
        ready(); // the reconnect thread reopens nothing here; it only wakes
        return;
    }
    moveTo(ConnectionState::Connected);
}

void NaloQuicConnection::onShutdownInitiated(HQUIC handle, const QUIC_CONNECTION_EVENT& event)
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
            facts.packetsSent = packetsSent(handle);
        }
        // The event has no flag for a server's transport close: the same
        // code can be the server's complaint or ours.
        facts.serverClosed = closedByServer(handle);
    }
    // Still set: the flag is cleared only once the handle ends.
    facts.handshakeDone = connectionOpened_.load();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        facts.host = startHost_;
        facts.port = startPort_;
    }
    const ConnectionFailure failure = detail::describeShutdown(facts);
    LossHook hook;
    bool established = false;
    {
        // From here on releaseConnected() refuses: an attempt that ended is
        // never reported Connected afterwards.
        std::lock_guard<std::mutex> lock(mutex_);
        lossSeen_ = true;
        hook = lossHook_;
        established = voice_ == Voice::Reports && state_ == ConnectionState::Connected;
    }
    if (hook && hook(failure, established)) {
        moveTo(ConnectionState::Reconnecting, &failure, true);
        return;
    }
    moveTo(ConnectionState::Failed, &failure);
}

bool NaloQuicConnection::releaseConnected(const std::function<void()>& beforeReport)
{
    std::shared_ptr<ConnectionHealth> health;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lossSeen_ || !isAllowed(state_, ConnectionState::Connected)) {
            return false;
        }
        voice_ = Voice::Reports;
        if (beforeReport) {
            beforeReport();
        }
        state_ = ConnectionState::Connected;
        health = health_;
        health->post(generation_, state_, nullptr);
    }
    health->deliver();
    return true;
}

void NaloQuicConnection::endReconnect(const ConnectionFailure* failure)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (voice_ == Voice::Reports) {
            return; // it reports for itself
        }
        voice_ = Voice::Reports;
    }
    moveTo(failure != nullptr ? ConnectionState::Failed : ConnectionState::Closed, failure);
}

LinkStats NaloQuicConnection::linkStats()
{
    if (!connectionOpened_.load()) {
        return {}; // before the handshake the transport reports its guesses
    }
    // Held for the read, so the handle cannot close under it.
    const std::shared_ptr<detail::ConnectionHandle> handle = handleForCall();
    return handle ? readLinkStats(msQuic_, handle->get()) : LinkStats{};
}

std::optional<uint64_t> NaloQuicConnection::packetsSent(HQUIC handle)
{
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

std::optional<bool> NaloQuicConnection::closedByServer(HQUIC handle)
{
    if (handle == nullptr || msQuic_->GetParam == nullptr) {
        return std::nullopt;
    }
    BOOLEAN byPeer = FALSE;
    uint32_t length = sizeof byPeer;
    if (QUIC_FAILED(msQuic_->GetParam(handle, QUIC_PARAM_CONN_NALO_CLOSED_BY_PEER, &length, &byPeer)) ||
        length != sizeof byPeer) {
        return std::nullopt;
    }
    return byPeer != FALSE;
}

} // namespace quicclient::client
