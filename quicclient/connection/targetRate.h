#pragma once

// TargetRate: the client's target-rate callback and what feeds it. Every
// completed channel send reports here (on the transport's thread); while a
// callback is set, at most once per TargetRateFollower::MIN_INTERVAL the
// connection's link estimate (the delivery rate, else cwnd per RTT) is read and the rate left for "vid_" (the
// estimate minus what the other channels had completed over the interval)
// goes through a TargetRateFollower, which says when to tell the callback.
//
// Threads: sends complete on the transport's threads; the callback is set
// from any thread and runs on the transport thread of the completion that
// took the sample, with no lock of the library held.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quicclient/connection/targetRateFollower.h"
#include "quicclient/export.h"

namespace quicclient::client {

using TargetRateCallback = std::function<void(uint64_t bitsPerSecond)>;

class NALO_EXPORT TargetRate {
public:
    // The channel whose rate is told.
    static constexpr const char* VIDEO_CHANNEL = "vid_";

    // An empty function stops the callback.
    void setCallback(TargetRateCallback callback);
    // A channel send of bytes completed; linkEstimate reads the link's
    // estimate in bits per second (nothing when the transport cannot tell)
    // and is called only when a sample is due.
    void onSendCompleted(const std::string& channel, uint64_t bytes,
                         const std::function<std::optional<uint64_t>()>& linkEstimate);

private:
    std::atomic<bool> wanted_{false};
    std::atomic<uint64_t> otherBytes_{0};
    std::mutex mutex_; // the follower, the next sample's time and the callback
    TargetRateFollower follower_;
    TargetRateFollower::Clock::time_point nextSampleAt_{};
    std::shared_ptr<const TargetRateCallback> callback_;
};

} // namespace quicclient::client
