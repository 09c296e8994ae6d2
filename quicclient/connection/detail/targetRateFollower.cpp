/*
 * Works out what the link leaves beside the other channels' traffic since the last sample, and
 * returns it only when it differs enough from the rate last told.
 */
#include "quicclient/connection/targetRateFollower.h"

namespace quicclient::client {

std::optional<uint64_t> TargetRateFollower::sample(Clock::time_point now, uint64_t linkBitsPerSecond,
                                                   uint64_t otherBytesTotal)
{
    if (!lastSampleAt_) {
        // The first sample only starts the measure of the other channels.
        lastSampleAt_ = now;
        lastOtherBytes_ = otherBytesTotal;
        return std::nullopt;
    }
    const auto elapsed = now - *lastSampleAt_;
    if (elapsed < MIN_INTERVAL) {
        return std::nullopt;
    }
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const uint64_t otherBytes = otherBytesTotal >= lastOtherBytes_ ? otherBytesTotal - lastOtherBytes_ : 0;
    // 250,000 bytes over 2 s make 1,000,000 bit/s, so a 5,000,000 bit/s link leaves 4,000,000.
    const auto otherBitsPerSecond = static_cast<uint64_t>(double(otherBytes) * 8.0 / seconds);
    lastSampleAt_ = now;
    lastOtherBytes_ = otherBytesTotal;

    const uint64_t left = linkBitsPerSecond > otherBitsPerSecond ? linkBitsPerSecond - otherBitsPerSecond : 0;
    if (lastTold_) {
        const double previous = double(*lastTold_);
        const double change = double(left) > previous ? double(left) - previous : previous - double(left);
        // From 0 any rate is a change; to the same rate none is.
        if (previous == 0 ? left == 0 : change <= previous * MIN_CHANGE_FRACTION) {
            return std::nullopt;
        }
    }
    // Moves only when a rate is told, so small changes held back above add up until their sum
    // passes the threshold.
    lastTold_ = left;
    return left;
}

} // namespace quicclient::client
