#include "quicclient/client/reconnectState.h"

#include <pthread.h>

#include <utility>

namespace quicclient::client {

void ReconnectState::setPolicy(const ReconnectPolicy& policy)
{
    std::lock_guard<std::mutex> lock(mutex_);
    policy_ = policy;
}

void ReconnectState::watch(const NaloQuicConnection* connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (attempt_.connection != connection) {
        watched_ = connection;
    }
}

bool ReconnectState::takeOverLoss(const NaloQuicConnection* connection, const ConnectionFailure& failure,
                                  bool established)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || !policy_.enabled) {
        return false;
    }
    if (connection == attempt_.connection && !established) {
        attempt_.outcome = AttemptOutcome::Ended;
        attempt_.failure = failure;
        wake_.notify_all();
        return true;
    }
    if (connection != watched_ || !established || !isReconnectable(failure)) {
        return false;
    }
    lossPending_ = true;
    lossFailure_ = failure;
    refusing_.store(true, std::memory_order_release);
    wake_.notify_all();
    return true;
}

void ReconnectState::attemptReady(const NaloQuicConnection* connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection == attempt_.connection && attempt_.outcome == AttemptOutcome::Pending) {
        attempt_.outcome = AttemptOutcome::Ready;
        wake_.notify_all();
    }
}

bool ReconnectState::awaitLoss()
{
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return stopping_ || lossPending_; });
    if (stopping_) {
        return false;
    }
    lossPending_ = false;
    phase_ = Phase::Replacing;
    return true;
}

ReconnectState::Loss ReconnectState::beginReplacing()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return Loss{policy_, generation_, lossFailure_};
}

bool ReconnectState::cancelled(const Loss& loss) const
{
    return stopping_ || generation_ != loss.generation;
}

bool ReconnectState::awaitBackoff(const Loss& loss, uint32_t n)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const double unit = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
    const auto wait = std::chrono::milliseconds(reconnectBackoffMs(loss.policy, n, unit));
    wake_.wait_for(lock, wait, [&] { return cancelled(loss); });
    return !cancelled(loss);
}

void ReconnectState::beginAttempt(const NaloQuicConnection* attempt)
{
    std::lock_guard<std::mutex> lock(mutex_);
    attempt_ = Attempt{attempt, AttemptOutcome::Pending, {}};
}

bool ReconnectState::awaitAttempt(const Loss& loss, std::chrono::milliseconds timeout,
                                  AttemptOutcome& outcome, ConnectionFailure& failure)
{
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, timeout,
                   [&] { return cancelled(loss) || attempt_.outcome != AttemptOutcome::Pending; });
    if (cancelled(loss)) {
        return false;
    }
    outcome = attempt_.outcome;
    if (outcome == AttemptOutcome::Ended) {
        failure = attempt_.failure;
    } else if (outcome == AttemptOutcome::Ready) {
        // Its loss counts as a new one from the moment it is Connected.
        watched_ = attempt_.connection;
    }
    return true;
}

bool ReconnectState::awaitAttemptEnd(const Loss& loss, std::chrono::milliseconds timeout,
                                     ConnectionFailure& failure)
{
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, timeout,
                   [&] { return cancelled(loss) || attempt_.outcome == AttemptOutcome::Ended; });
    if (cancelled(loss)) {
        return false;
    }
    failure = attempt_.failure;
    return true;
}

void ReconnectState::markReconnected()
{
    reconnects_.fetch_add(1);
    refusing_.store(false, std::memory_order_release);
}

void ReconnectState::endReplacing()
{
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = Phase::Idle;
    attempt_ = Attempt{};
    if (!lossPending_) {
        refusing_.store(false, std::memory_order_release);
    }
    wake_.notify_all();
}

void ReconnectState::cancel()
{
    std::unique_lock<std::mutex> lock(mutex_);
    ++generation_;
    lossPending_ = false;
    wake_.notify_all();
    wake_.wait(lock, [this] { return phase_ == Phase::Idle; });
    refusing_.store(false, std::memory_order_release);
}

void ReconnectState::startThread(const char* name, std::function<void()> loop)
{
    thread_ = std::thread(std::move(loop));
    // Named from here, not from inside the loop, so the name is in place by
    // the time this returns (for top -H and profilers; Linux keeps at most
    // 15 bytes).
    pthread_setname_np(thread_.native_handle(), name);
}

void ReconnectState::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    refusing_.store(false, std::memory_order_release);
}

} // namespace quicclient::client
