// NaloQuicClient, reconnect half: the policy, the hooks every connection of
// the client carries, and the reconnect thread that replaces a lost
// connection.
//
// Threads: a connection's hooks run on a transport thread and only record
// the loss and wake the reconnect thread (they take ReconnectState::mutex
// alone). The reconnect thread makes the attempts, swaps the current
// connection under currentMutex_ and reopens channels under reopenMutex_; it
// never holds either while a state change is delivered. connect(),
// closeConnections() and the destructor cancel it and wait until it is idle.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <random>
#include <thread>

#include "platform/androidlog/androidLog.h"
#include "quicclient/client/NaloQuicClient.h"

namespace quicclient::client {

namespace {

// An attempt whose handshake neither finishes nor fails is given up after
// this long: the transport's handshake idle timeout (10 s by default) ends it
// first; this only bounds the wait should it not.
constexpr std::chrono::seconds kAttemptTimeout{15};

} // namespace

struct NaloQuicClient::ReconnectState {
    std::mutex mutex;
    std::condition_variable wake;
    ReconnectPolicy policy;                      // under mutex
    bool stopping = false;                       // the thread ends
    uint64_t cancelGeneration = 0;               // bumped by cancelReconnect
    bool busy = false;                           // a loss is being handled
    bool lossPending = false;                    // a loss waits for the thread
    ConnectionFailure lossFailure;               // why the connection was lost
    const NaloQuicConnection* watched = nullptr; // the connection whose loss counts
    const NaloQuicConnection* attempt = nullptr; // the attempt under way
    bool attemptReady = false, attemptEnded = false;
    ConnectionFailure attemptFailure;
    std::atomic<bool> active{false}; // reconnecting: sends are refused
    std::atomic<uint64_t> reconnects{0};
    std::mt19937_64 random{std::random_device{}()};
    std::thread thread;
};

void NaloQuicClient::setReconnectPolicy(ReconnectPolicy _policy)
{
    if (!reconnect_) {
        reconnect_ = std::make_shared<ReconnectState>();
        reconnect_->thread = std::thread([this] { reconnectLoop(); });
    }
    {
        std::lock_guard<std::mutex> lock(reconnect_->mutex);
        reconnect_->policy = _policy;
    }
    if (std::shared_ptr<NaloQuicConnection> connection = current()) {
        armReconnect(connection); // a connection made before the policy
    }
}

uint64_t NaloQuicClient::reconnectCount()
{
    return reconnect_ ? reconnect_->reconnects.load() : 0;
}

bool NaloQuicClient::refusedWhileReconnecting(const char* what, const char* channel, size_t size)
{
    if (!reconnect_ || !reconnect_->active.load(std::memory_order_acquire)) {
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
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->attempt != self) {
            state->watched = self;
        }
    }
    // The hooks hold the state, not the client: a connection winding down
    // after the client stopped its thread finds stopping set.
    connection->setReconnectHooks(
        [state, self](const ConnectionFailure& failure, bool established) {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->stopping || !state->policy.enabled) {
                return false;
            }
            if (self == state->attempt && !established) {
                state->attemptEnded = true;
                state->attemptFailure = failure;
                state->wake.notify_all();
                return true;
            }
            if (self != state->watched || !established || !isReconnectable(failure)) {
                return false;
            }
            state->lossPending = true;
            state->lossFailure = failure;
            state->active.store(true, std::memory_order_release);
            state->wake.notify_all();
            return true;
        },
        [state, self] {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (self == state->attempt) {
                state->attemptReady = true;
                state->wake.notify_all();
            }
        });
}

void NaloQuicClient::reconnectLoop()
{
    std::shared_ptr<ReconnectState> state = reconnect_;
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || state->lossPending; });
        if (state->stopping) {
            return;
        }
        state->lossPending = false;
        state->busy = true;
        lock.unlock();
        try {
            reconnectAfterLoss();
        } catch (...) {
            // Nothing may end the thread early; the state says what happened.
        }
        lock.lock();
        state->busy = false;
        state->attempt = nullptr;
        if (!state->lossPending) {
            state->active.store(false, std::memory_order_release);
        }
        state->wake.notify_all();
    }
}

void NaloQuicClient::reconnectAfterLoss()
{
    std::shared_ptr<ReconnectState> state = reconnect_;
    std::string host;
    uint16_t port = 0;
    std::string videoChannel;
    bool imuOpen = false;
    std::shared_ptr<NaloQuicConnection> lost;
    {
        std::lock_guard<std::mutex> lock(currentMutex_);
        host = lastHost_;
        port = lastPort_;
        lost = quicConnection_;
    }
    if (!lost) {
        return;
    }
    std::vector<uint8_t> ticket = lost->resumptionTicket();
    ReconnectPolicy policy;
    uint64_t cancelAt = 0;
    ConnectionFailure last;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        policy = state->policy;
        cancelAt = state->cancelGeneration;
        last = state->lossFailure;
    }
    internalLogWAddr("connection lost (" + last.reason + "); reconnecting");
    auto cancelled = [&] { return state->stopping || state->cancelGeneration != cancelAt; };
    std::shared_ptr<NaloQuicConnection> attempt = lost;
    for (uint32_t n = 1; n <= std::max(1u, policy.maxAttempts); ++n) {
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            const double unit = std::uniform_real_distribution<double>(0.0, 1.0)(state->random);
            const auto wait = std::chrono::milliseconds(reconnectBackoffMs(policy, n, unit));
            if (state->wake.wait_for(lock, wait, cancelled) || cancelled()) {
                return; // whoever cancelled owns the connection from here
            }
        }
        reapRetiredConnections();
        auto next = std::make_shared<NaloQuicConnection>(Registration, Configuration, msQuic, callbacks());
        next->attachBacklog(backlog_);
        next->setVVMode(vvMode, testCallback_);
        next->beginAsReconnect(ticket);
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->attempt = next.get();
            state->attemptReady = false;
            state->attemptEnded = false;
        }
        armReconnect(next);
        next->attachHealth(health_); // from here on only the attempt's changes count
        {
            std::lock_guard<std::mutex> lock(currentMutex_);
            retiredConnections_.push_back(std::move(quicConnection_));
            quicConnection_ = next;
        }
        attempt = next;
        bool started = next->connectQuicServer(host, port, true);
        if (started) {
            // The announcements go at once: into 0-RTT when the transport
            // can, after the handshake otherwise.
            std::lock_guard<std::mutex> reopenLock(reopenMutex_);
            {
                std::lock_guard<std::mutex> lock(currentMutex_);
                videoChannel = videoChannel_;
                imuOpen = imuOpen_;
            }
            if (!videoChannel.empty() && !next->reopenChannel(videoChannel)) {
                internalLogWAddr("reopening " + videoChannel + " failed");
            }
            if (imuOpen && !next->reopenChannel(Channel::MOTION_NAME)) {
                internalLogWAddr(std::string("reopening ") + Channel::MOTION_NAME + " failed");
            }
        }
        bool ready = false;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            if (started) {
                state->wake.wait_for(lock, kAttemptTimeout, [&] {
                    return cancelled() || state->attemptReady || state->attemptEnded;
                });
            }
            if (cancelled()) {
                return;
            }
            ready = started && state->attemptReady && !state->attemptEnded;
            if (!ready) {
                last = state->attemptEnded ? state->attemptFailure : next->lastFailure();
            }
        }
        if (ready) {
            {
                // Its loss counts as a new one from the moment it is Connected.
                std::lock_guard<std::mutex> lock(state->mutex);
                state->watched = next.get();
            }
            // Counted and open to sends before Connected is reported.
            const bool released = next->releaseConnected([&state] {
                state->reconnects.fetch_add(1);
                state->active.store(false, std::memory_order_release);
            });
            if (released) {
                internalLogWAddr("reconnected");
                return;
            }
        } else {
            next->shutdownConnection(); // ended already (a no-op), or overdue
        }
        if (ready) {
            // Released too late: it ended as it became usable; its end is
            // on the way to the loss hook.
            std::unique_lock<std::mutex> lock(state->mutex);
            state->wake.wait_for(lock, kAttemptTimeout, [&] { return cancelled() || state->attemptEnded; });
            if (cancelled()) {
                return;
            }
            last = state->attemptFailure;
        }
        if (last.reason.empty()) {
            last.reason = "no answer from the server";
            last.status = QUIC_STATUS_CONNECTION_TIMEOUT;
        }
        internalLogWAddr("reconnect attempt " + std::to_string(n) + " failed: " + last.reason);
        if (!isReconnectable(last)) {
            break;
        }
        if (n == std::max(1u, policy.maxAttempts)) {
            last.reason += " (reconnect gave up after " + std::to_string(n) + " attempts)";
        }
    }
    attempt->endReconnect(&last);
}

void NaloQuicClient::cancelReconnect()
{
    if (!reconnect_) {
        return;
    }
    std::unique_lock<std::mutex> lock(reconnect_->mutex);
    ++reconnect_->cancelGeneration;
    reconnect_->lossPending = false;
    reconnect_->wake.notify_all();
    reconnect_->wake.wait(lock, [this] { return !reconnect_->busy; });
    reconnect_->active.store(false, std::memory_order_release);
}

void NaloQuicClient::stopReconnectThread()
{
    if (!reconnect_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(reconnect_->mutex);
        reconnect_->stopping = true;
        reconnect_->wake.notify_all();
    }
    if (reconnect_->thread.joinable()) {
        reconnect_->thread.join();
    }
    reconnect_->active.store(false, std::memory_order_release);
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
