/*
 * Turns completed sends into bit rates told to the app. Completions add to a running byte total
 * for channels other than video, and at most one per interval goes on to read the link estimate
 * and ask the follower for a rate.
 */
#include "quicclient/connection/targetRate.h"

namespace quicclient::client {

void TargetRate::setCallback(TargetRateCallback callback)
{
    const bool wanted = static_cast<bool>(callback);
    auto shared = std::make_shared<const TargetRateCallback>(std::move(callback));
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(shared);
    wanted_.store(wanted);
}

void TargetRate::onSendCompleted(const std::string& channel, uint64_t bytes,
                                 const std::function<std::optional<uint64_t>()>& linkEstimate)
{
    if (channel != VIDEO_CHANNEL) {
        otherBytes_.fetch_add(bytes);
    }
    if (!wanted_.load()) {
        return;
    }
    const auto now = TargetRateFollower::Clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (now < nextSampleAt_) {
            return;
        }
        // Claimed before the lock is dropped, so concurrent completions return above; a missing
        // estimate still uses up the interval.
        nextSampleAt_ = now + TargetRateFollower::MIN_INTERVAL;
    }
    // Read with no lock held: it is a call into the transport.
    const std::optional<uint64_t> link = linkEstimate();
    if (!link) {
        return;
    }
    std::shared_ptr<const TargetRateCallback> callback;
    std::optional<uint64_t> told;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        told = follower_.sample(now, *link, otherBytes_.load());
        // The shared copy keeps the callback alive if setCallback replaces it meanwhile, and lets
        // it run without mutex_.
        callback = callback_;
    }
    if (told && callback && *callback) {
        try {
            (*callback)(*told);
        } catch (...) {
            // The app's exception must not reach the transport's thread.
        }
    }
}

} // namespace quicclient::client
