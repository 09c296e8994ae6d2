// Follows a client's connection state through its state callback, with the
// moment each change was reported, so a test can await a state (bounded)
// and tell how long it took.
#pragma once

#include "quicclient/client/NaloQuicClient.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace nalo::testsupport {

class StateWatcher {
public:
    using Clock = std::chrono::steady_clock;
    struct Change {
        quicclient::client::ConnectionState state;
        quicclient::client::ConnectionFailure failure;
        Clock::time_point at;
    };

    // The watcher registers itself as the client's state callback; the
    // callback holds it alive for as long as the client keeps it.
    static std::shared_ptr<StateWatcher> watch(quicclient::client::NaloQuicClient& client)
    {
        auto watcher = std::make_shared<StateWatcher>();
        client.setStateCallback(
            [watcher](quicclient::client::ConnectionState state,
                      const quicclient::client::ConnectionFailure& f) { watcher->add(state, f); });
        return watcher;
    }

    // The first report of state, waiting up to timeout for it.
    std::optional<Change> waitFor(quicclient::client::ConnectionState state,
                                  std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<Change> found;
        changed_.wait_for(lock, timeout, [&] {
            for (const Change& change : changes_) {
                if (change.state == state) {
                    found = change;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // The n-th (1-based) report of state, waiting up to timeout for it.
    std::optional<Change> waitForNth(quicclient::client::ConnectionState state, size_t n,
                                     std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<Change> found;
        changed_.wait_for(lock, timeout, [&] {
            size_t seen = 0;
            for (const Change& change : changes_) {
                if (change.state == state && ++seen == n) {
                    found = change;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::vector<quicclient::client::ConnectionState> states() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<quicclient::client::ConnectionState> out;
        for (const Change& change : changes_) out.push_back(change.state);
        return out;
    }

private:
    void add(quicclient::client::ConnectionState state, const quicclient::client::ConnectionFailure& failure)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            changes_.push_back(Change{state, failure, Clock::now()});
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Change> changes_;
};

} // namespace nalo::testsupport
