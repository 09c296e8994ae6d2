/*
 * Records state changes under one mutex and hands them to the application with that mutex
 * released. post() updates the state and queues the change; deliver() drains the queue on one
 * thread at a time, which keeps the order. Channel failures skip the queue and are reported
 * directly by the calling thread.
 */
#include "quicclient/connection/connectionHealth.h"

#include <utility>

namespace quicclient::client {

const char* connectionStateName(ConnectionState state)
{
    switch (state) {
    case ConnectionState::Idle: return "idle";
    case ConnectionState::Connecting: return "connecting";
    case ConnectionState::Connected: return "connected";
    case ConnectionState::Reconnecting: return "reconnecting";
    case ConnectionState::Failed: return "failed";
    case ConnectionState::Closed: return "closed";
    }
    return "unknown";
}

// Leaves the state as it was: until the new generation's first post(), state() and waitUsable()
// still see the previous connection's.
ConnectionHealth::Generation ConnectionHealth::beginConnection()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ++current_;
}

void ConnectionHealth::post(Generation g, ConnectionState state, const ConnectionFailure* failure)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (g != current_ || stopped_) {
        return; // a replaced connection winding down: not the client's state any more
    }
    Change change{state, failure != nullptr ? *failure : ConnectionFailure{}};
    // A change without a failure keeps the older one, so lastFailure() still tells the last reason
    // after a reconnect.
    if (failure != nullptr) {
        lastFailure_ = *failure;
    }
    state_.store(state);
    queue_.push_back(std::move(change));
    changed_.notify_all();
}

bool ConnectionHealth::waitUsable(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto settled = [this] {
        const ConnectionState now = state_.load();
        return stopped_ || (now != ConnectionState::Connecting && now != ConnectionState::Reconnecting);
    };
    changed_.wait_for(lock, timeout, settled);
    return !stopped_ && state_.load() == ConnectionState::Connected;
}

// A call from inside the callback returns at once; the loop already running picks up whatever that
// callback queued.
void ConnectionHealth::deliver()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (delivering_ || holds_ > 0 || stopped_) {
        return; // the thread delivering now, or the holder, takes the queue
    }
    delivering_ = true;
    deliveringThread_ = std::this_thread::get_id();
    // Checked again after each callback, since it may have called stop() or a hold may have begun;
    // changes held back stay queued for the holder.
    while (!queue_.empty() && holds_ == 0 && !stopped_) {
        Change change = std::move(queue_.front());
        queue_.pop_front();
        // Copied under the lock, so setCallback() can replace the member while this one runs.
        ConnectionStateCallback callback = callback_;
        lock.unlock();
        if (callback) {
            try {
                callback(change.state, change.failure);
            } catch (...) {
                // The application's exception must not reach the transport's thread.
            }
        }
        lock.lock();
    }
    delivering_ = false;
    deliveringThread_ = std::thread::id();
    idle_.notify_all();
}

ConnectionFailure ConnectionHealth::lastFailure() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastFailure_;
}

void ConnectionHealth::setCallback(ConnectionStateCallback callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
}

void ConnectionHealth::reportChannelFailure(Generation g, const std::string& channel,
                                            const ConnectionFailure& failure)
{
    ChannelErrorCallback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (g != current_ || stopped_) {
            return;
        }
        lastFailure_ = failure;
        callback = channelCallback_;
    }
    if (callback) {
        try {
            callback(channel, failure);
        } catch (...) {
            // The application's exception must not reach the transport's thread.
        }
    }
}

void ConnectionHealth::setChannelErrorCallback(ChannelErrorCallback callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    channelCallback_ = std::move(callback);
}

void ConnectionHealth::stop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_ = true;
    queue_.clear();
    changed_.notify_all(); // a waitUsable under way returns
    // Waiting here would deadlock: delivering_ is cleared only after the callback returns.
    if (deliveringThread_ == std::this_thread::get_id()) {
        return; // called from inside the callback
    }
    idle_.wait(lock, [this] { return !delivering_; });
}

ConnectionHealth::DeferredDelivery::DeferredDelivery(ConnectionHealth& health) : health_(health)
{
    std::lock_guard<std::mutex> lock(health_.mutex_);
    ++health_.holds_;
}

// Holds nest: with two alive, the first to go leaves holds_ at 1 and its deliver() returns at
// once. The callback may run here, so a caller's lock must be released first, for instance by
// declaring it after this object.
ConnectionHealth::DeferredDelivery::~DeferredDelivery()
{
    {
        // Scoped, because deliver() locks the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(health_.mutex_);
        --health_.holds_;
    }
    health_.deliver();
}

} // namespace quicclient::client
