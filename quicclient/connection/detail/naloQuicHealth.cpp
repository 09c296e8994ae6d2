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
    // moveTo posts with health_ and generation_ together, so both change under one lock. The
    // health must not be null: it is used at once.
    std::lock_guard<std::mutex> lock(stateMutex_);
    health_ = std::move(health);
    generation_ = health_->beginConnection();
}

void NaloQuicConnection::attachBacklog(std::shared_ptr<ChannelBacklog> backlog)
{
    // No lock is taken, so this has to happen before other threads send or ask for pendingBytes.
    backlog_ = std::move(backlog);
}

ConnectionState NaloQuicConnection::connectionState()
{
    // stateView_ mirrors state_ and is read without stateMutex_, so this does not block, even
    // where that lock is held.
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

// Returns true only when the state changed and was posted. While quiet_ is set, a move changes no
// state and at most stores its failure.
bool NaloQuicConnection::moveTo(ConnectionState next, const ConnectionFailure* failure, bool silenceAfter)
{
    std::shared_ptr<ConnectionHealth> health;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Read before silenceAfter takes effect, so the move that starts the silence is itself
        // still reported.
        const bool silent = quiet_;
        if (silenceAfter) {
            quiet_ = true;
        }
        if (silent) {
            if (failure != nullptr) {
                failure_ = *failure; // kept for the reconnect thread; not reported
            }
            return false;
        }
        // A refused move leaves failure_ alone, so the first reason stays. For a malformed host,
        // Failed is set before the start; if ConnectionStart then fails too, its Failed is refused
        // and lastFailure() still names the host.
        if (!isAllowed(state_, next)) {
            return false;
        }
        state_ = next;
        stateView_.store(next);
        if (failure != nullptr) {
            failure_ = *failure;
        }
        health = health_;
        // Posting under the lock keeps reports in the order of the state changes; delivery waits
        // until the lock is released, so a callback may call back into this object.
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
        std::lock_guard<std::mutex> lock(stateMutex_);
        // onEvent calls this once both CONNECTED and the ticket have arrived, in either order. The
        // hook is copied here and run outside the lock, so it may call methods that take
        // stateMutex_.
        if (attempt_ && quiet_) {
            ready = readyHook_;
        }
    }
    if (ready) {
        ready(); // the reconnect thread reopens nothing here; it only wakes
        return;
    }
    moveTo(ConnectionState::Connected);
}

void NaloQuicConnection::onShutdownInitiated(const QUIC_CONNECTION_EVENT& event)
{
    detail::ShutdownFacts facts;
    facts.byPeer = event.Type == QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER;
    // The event's data is a union, so only the member matching its type may be read. For a peer
    // shutdown, status keeps its default.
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
    LossHook hook;
    bool established = false;
    {
        // From here on releaseConnected() refuses: an attempt that ended is
        // never reported Connected afterwards.
        std::lock_guard<std::mutex> lock(stateMutex_);
        lossSeen_ = true;
        hook = lossHook_;
        // True only if this connection had been reported Connected, not for one that failed while
        // connecting or during a silent attempt.
        established = !quiet_ && state_ == ConnectionState::Connected;
    }
    // When the hook returns true, it takes over the loss: Reconnecting is reported and the Closed
    // that follows from SHUTDOWN_COMPLETE stays silent. Otherwise Failed is final, and that Closed
    // is refused.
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
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Checked under the same lock that sets lossSeen_, so a loss is either seen here or comes
        // after Connected was posted.
        if (lossSeen_ || !isAllowed(state_, ConnectionState::Connected)) {
            return false;
        }
        quiet_ = false;
        if (beforeReport) {
            // Runs with stateMutex_ held and before Connected becomes visible. It must not call
            // moveTo or lastFailure on this object, which would lock the same mutex again.
            beforeReport();
        }
        state_ = ConnectionState::Connected;
        stateView_.store(state_);
        health = health_;
        health->post(generation_, state_, nullptr);
    }
    health->deliver();
    return true;
}

void NaloQuicConnection::endReconnect(const ConnectionFailure* failure)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!quiet_) {
            return; // it reports for itself
        }
        // The silence has to end first, or moveTo would report nothing; the lock is released
        // before moveTo takes it again.
        quiet_ = false;
    }
    moveTo(failure != nullptr ? ConnectionState::Failed : ConnectionState::Closed, failure);
}

std::optional<uint64_t> NaloQuicConnection::packetsSent()
{
    const HQUIC handle = connection_.load();
    if (handle == nullptr || msQuic_->GetParam == nullptr) {
        // No value means the count is unknown, which is different from 0, a connection that sent
        // nothing.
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
    // Room is reserved before the stream sees the data, so a refused send leaves the stream
    // untouched.
    ChannelBacklog::Attempt attempt = backlog_->reserve(channel, size);
    if (!attempt.accepted) {
        char line[160];
        // snprintf cuts the line to 159 characters, so a long channel name cannot overrun the
        // buffer.
        std::snprintf(line, sizeof line,
                      "send refused: %s has %llu bytes pending, %u more would pass its cap of %llu",
                      channel.c_str(), static_cast<unsigned long long>(attempt.pendingBytes), size,
                      static_cast<unsigned long long>(attempt.capBytes));
        internalLog(line);
        return false;
    }
    // The reservation moves into the stream with the data; nothing here gives it back.
    return stream->sendReserved(data, size, flags, std::move(attempt.reservation));
}

} // namespace quicclient::client
