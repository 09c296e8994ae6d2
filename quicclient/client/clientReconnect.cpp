// NaloQuicClient, reconnect half: the policy, the hooks every connection of
// the client carries, and the reconnect thread that replaces a lost
// connection.
//
// Threads: a connection's hooks run on a transport thread and only record
// the loss and wake the reconnect thread (they take ReconnectState's lock
// alone). The reconnect thread makes the attempts, swaps the current
// connection under currentMutex_ and reopens channels under reopenMutex_; it
// never holds either while a state change is delivered. connect(),
// closeConnections() and the destructor cancel it and wait until it is idle.

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/androidlog/androidLog.h"
#include "quicclient/client/NaloQuicClient.h"

namespace quicclient::client {

namespace {

// An attempt whose handshake neither finishes nor fails is given up after
// this long: the transport's handshake idle timeout (10 s by default) ends it
// first; this only bounds the wait should it not.
constexpr std::chrono::seconds kAttemptTimeout{15};

} // namespace

void NaloQuicClient::setReconnectPolicy(ReconnectPolicy _policy)
{
    if (!reconnect_) {
        reconnect_ = std::make_shared<ReconnectState>();
        reconnect_->startThread("nalo-reconnect", [this] { reconnectLoop(); });
    }
    reconnect_->setPolicy(_policy);
    if (std::shared_ptr<NaloQuicConnection> connection = current()) {
        armReconnect(connection); // a connection made before the policy
    }
}

uint64_t NaloQuicClient::reconnectCount()
{
    return reconnect_ ? reconnect_->reconnects() : 0;
}

bool NaloQuicClient::refusedWhileReconnecting(const char* what, const char* channel, size_t size)
{
    if (!reconnect_ || !reconnect_->isRefusing()) {
        return false;
    }
    if (what != nullptr) {
        char line[160];
        std::snprintf(line, sizeof line, "%s refused: reconnecting (%s, %zu bytes not sent)", what,
                      channel != nullptr ? channel : "no channel", size);
        internalLogWAddr(line);
    }
    return true;
}

void NaloQuicClient::armReconnect(const std::shared_ptr<NaloQuicConnection>& connection)
{
    if (!reconnect_) {
        return;
    }
    std::shared_ptr<ReconnectState> state = reconnect_;
    const NaloQuicConnection* self = connection.get();
    state->watch(self);
    // The hooks hold the state, not the client: a connection winding down
    // after the client stopped its thread finds it stopping.
    connection->setReconnectHooks(
        [state, self](const ConnectionFailure& failure, bool established) {
            return state->takeOverLoss(self, failure, established);
        },
        [state, self] { state->attemptReady(self); });
}

void NaloQuicClient::reconnectLoop()
{
    std::shared_ptr<ReconnectState> state = reconnect_;
    while (state->awaitLoss()) {
        try {
            reconnectAfterLoss(state->beginReplacing());
        } catch (...) {
            // Nothing may end the thread early; the state says what happened.
        }
        state->endReplacing();
    }
}

std::shared_ptr<NaloQuicConnection> NaloQuicClient::startAttempt(const std::vector<uint8_t>& ticket,
                                                                 bool& started)
{
    reapRetiredConnections();
    auto next = std::make_shared<NaloQuicConnection>(Registration, Configuration, msQuic, callbacks());
    next->attachBacklog(backlog_);
    next->attachTargetRate(targetRate_);
    next->setChannelDeliveries(deliveries());
    next->setVVMode(vvMode, testCallback_);
    next->setReceiveLimit(receiveLimitBytes_);
    next->setUsableWithoutTicket(usableWithoutTicket_);
    prepareConnection(*next);
    next->setReplyTimeout(replyTimeoutMs_);
    next->beginAsReconnect(ticket);
    reconnect_->beginAttempt(next.get());
    armReconnect(next);
    next->attachHealth(health_); // from here on only the attempt's changes count
    std::string host;
    uint16_t port = 0;
    {
        std::lock_guard<std::mutex> lock(currentMutex_);
        retiredConnections_.push_back(std::move(quicConnection_));
        quicConnection_ = next;
        host = lastHost_;
        port = lastPort_;
    }
    started = next->connectQuicServer(host, port, true);
    if (started) {
        reopenChannels(*next);
    }
    return next;
}

void NaloQuicClient::reopenChannels(NaloQuicConnection& attempt)
{
    // The announcements go at once: into 0-RTT when the transport can,
    // after the handshake otherwise. Under reopenMutex_, so a closeStream
    // of the app lands before (not reopened) or after (closed on the new).
    std::lock_guard<std::mutex> reopenLock(reopenMutex_);
    std::string videoChannel;
    bool imuOpen = false;
    {
        std::lock_guard<std::mutex> lock(currentMutex_);
        videoChannel = videoChannel_;
        imuOpen = imuOpen_;
    }
    if (!videoChannel.empty() && !attempt.reopenChannel(videoChannel)) {
        internalLogWAddr("reopening " + videoChannel + " failed");
    }
    if (imuOpen && !attempt.reopenChannel(Channel::MOTION_NAME)) {
        internalLogWAddr(std::string("reopening ") + Channel::MOTION_NAME + " failed");
    }
}

void NaloQuicClient::reconnectAfterLoss(const ReconnectState::Loss& loss)
{
    std::shared_ptr<NaloQuicConnection> lost = current();
    if (!lost) {
        return;
    }
    const std::vector<uint8_t> ticket = lost->resumptionTicket();
    ReconnectState& state = *reconnect_;
    ConnectionFailure last = loss.failure;
    internalLogWAddr("connection lost (" + last.reason + "); reconnecting");
    const uint32_t attempts = std::max(1u, loss.policy.maxAttempts);
    std::shared_ptr<NaloQuicConnection> attempt = lost;
    for (uint32_t n = 1; n <= attempts; ++n) {
        if (!state.awaitBackoff(loss, n)) {
            return; // whoever cancelled owns the connection from here
        }
        bool started = false;
        attempt = startAttempt(ticket, started);
        ReconnectState::AttemptOutcome outcome = ReconnectState::AttemptOutcome::Pending;
        ConnectionFailure ended;
        if (!state.awaitAttempt(loss, started ? kAttemptTimeout : std::chrono::milliseconds(0), outcome,
                                ended)) {
            return;
        }
        const bool ready = started && outcome == ReconnectState::AttemptOutcome::Ready;
        if (ready) {
            // Counted and open to sends before Connected is reported.
            if (attempt->releaseConnected([&state] { state.markReconnected(); })) {
                internalLogWAddr("reconnected");
                return;
            }
            // Released too late: it ended as it became usable; its end is
            // on the way to the loss hook.
            if (!state.awaitAttemptEnd(loss, kAttemptTimeout, last)) {
                return;
            }
        } else {
            last = outcome == ReconnectState::AttemptOutcome::Ended ? ended : attempt->lastFailure();
            attempt->shutdownConnection(); // ended already (a no-op), or overdue
        }
        if (last.reason.empty()) {
            last.reason = "no answer from the server";
            last.status = QUIC_STATUS_CONNECTION_TIMEOUT;
        }
        internalLogWAddr("reconnect attempt " + std::to_string(n) + " failed: " + last.reason);
        if (!isReconnectable(last)) {
            break;
        }
        if (n == attempts) {
            last.reason += " (reconnect gave up after " + std::to_string(n) + " attempts)";
        }
    }
    attempt->endReconnect(&last);
}

void NaloQuicClient::cancelReconnect()
{
    if (reconnect_) {
        reconnect_->cancel();
    }
}

void NaloQuicClient::stopReconnectThread()
{
    if (reconnect_) {
        reconnect_->stop();
    }
}

void NaloQuicClient::noteChannelOpened(const std::string& channel)
{
    std::lock_guard<std::mutex> lock(currentMutex_);
    if (Channel(channel).slot() == ChannelSlot::Motion) {
        imuOpen_ = true;
    } else {
        videoChannel_ = channel;
    }
}

void NaloQuicClient::noteChannelClosed(const std::string& channel)
{
    std::lock_guard<std::mutex> lock(currentMutex_);
    if (Channel(channel).slot() == ChannelSlot::Motion) {
        imuOpen_ = false;
    } else {
        videoChannel_.clear();
    }
}

} // namespace quicclient::client
