#pragma once

// ReconnectState: what the client's reconnect machinery shares between the
// hooks every connection carries (on transport threads), the reconnect
// thread and the app's calls that cancel or stop it. One lock guards it;
// each operation takes it once. Two atomics are read without it: whether
// sends are refused (the app's send path) and the count of reconnects.
//
// Phases: Idle (watching the current connection) -> Replacing (the thread
// makes attempts) -> Idle. A loss can be pending in either phase (the one
// after a reconnect arrives while the thread still finishes). Each attempt
// is Pending until it is Ready (usable) or Ended (its connection ended).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "quicclient/client/reconnectPolicy.h"
#include "quicclient/connection/connectionHealth.h"

namespace quicclient::client {

class NaloQuicConnection;

class ReconnectState {
public:
    enum class Phase { Idle, Replacing };
    enum class AttemptOutcome { Pending, Ready, Ended };

    // What the thread works from for one loss.
    struct Loss {
        ReconnectPolicy policy;
        uint64_t generation = 0; // a cancel bumps it
        ConnectionFailure failure;
    };

    void setPolicy(const ReconnectPolicy& policy);

    // --- Hooks (transport threads) ------------------------------------------
    // Makes connection the one whose loss counts (unless it is the attempt
    // under way, which counts once it is Connected).
    void watch(const NaloQuicConnection* connection);
    // connection ended; true when the reconnect takes the end over: the
    // attempt under way ended, or the watched, established connection was
    // lost for a reason worth a reconnect (sends are refused from here on).
    bool takeOverLoss(const NaloQuicConnection* connection, const ConnectionFailure& failure,
                      bool established);
    void attemptReady(const NaloQuicConnection* connection);

    // --- The reconnect thread -------------------------------------------------
    // Waits for a loss; false when the thread is to end.
    bool awaitLoss();
    Loss beginReplacing();
    // Waits the backoff before attempt n (1-based); false when cancelled.
    bool awaitBackoff(const Loss& loss, uint32_t n);
    void beginAttempt(const NaloQuicConnection* attempt);
    // Waits (up to timeout) for the attempt to become usable or end; false
    // when cancelled. failure is set when it ended.
    bool awaitAttempt(const Loss& loss, std::chrono::milliseconds timeout, AttemptOutcome& outcome,
                      ConnectionFailure& failure);
    // After a Ready attempt's report came too late (it ended as it became
    // usable): waits for its end; false when cancelled.
    bool awaitAttemptEnd(const Loss& loss, std::chrono::milliseconds timeout, ConnectionFailure& failure);
    // Counted and open to sends: called as the attempt is reported
    // Connected (under the connection's lock: atomics only).
    void markReconnected();
    void endReplacing();

    // --- App threads -------------------------------------------------------------
    // Stops a reconnect under way and waits until the thread is idle.
    void cancel();
    // Ends the thread (after cancelling) and waits for it.
    void stop();
    // Runs `loop` on the reconnect thread, named `name` once this returns.
    void startThread(const char* name, std::function<void()> loop);

    bool isRefusing() const { return refusing_.load(std::memory_order_acquire); }
    uint64_t reconnects() const { return reconnects_.load(); }

private:
    bool cancelled(const Loss& loss) const; // under mutex_

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    ReconnectPolicy policy_;
    Phase phase_ = Phase::Idle;
    bool lossPending_ = false;
    bool stopping_ = false;
    uint64_t generation_ = 0;
    ConnectionFailure lossFailure_;
    const NaloQuicConnection* watched_ = nullptr;
    struct Attempt {
        const NaloQuicConnection* connection = nullptr;
        AttemptOutcome outcome = AttemptOutcome::Pending;
        ConnectionFailure failure;
    } attempt_;
    std::mt19937_64 random_{std::random_device{}()};
    std::atomic<bool> refusing_{false}; // reconnecting: sends are refused
    std::atomic<uint64_t> reconnects_{0};
    std::thread thread_;
};

} // namespace quicclient::client
