#pragma once

// TargetRateFollower: decides when the rate an encoder should aim at has
// changed enough to be told again. It is fed samples (a time, the link's
// estimate and the bytes the other channels have completed so far) and
// answers with the rate left for video when that changed by more than
// MIN_CHANGE_FRACTION since the last one told, at most once every
// MIN_INTERVAL. Pure: no clock, no lock, no transport; the caller serialises.

#include <chrono>
#include <cstdint>
#include <optional>

#include "quicclient/export.h"

namespace quicclient::client {

class NALO_EXPORT TargetRateFollower {
public:
    using Clock = std::chrono::steady_clock;
    // Smaller moves are the estimate's own noise; an encoder retuned for
    // each would only churn its quality.
    static constexpr double MIN_CHANGE_FRACTION = 0.10;
    // An encoder cannot follow faster than a few frames; the other
    // channels' use is averaged over this interval too.
    static constexpr std::chrono::milliseconds MIN_INTERVAL{100};

    // linkBitsPerSecond: the connection's estimate of what the path carries;
    // otherBytesTotal: bytes the other channels ("imu_" and the rest) have
    // had completed so far (it only grows). Returns the rate to tell, or
    // nothing. Samples closer than MIN_INTERVAL to the last one taken are
    // ignored.
    std::optional<uint64_t> sample(Clock::time_point now, uint64_t linkBitsPerSecond,
                                   uint64_t otherBytesTotal);

private:
    std::optional<Clock::time_point> lastSampleAt_;
    uint64_t lastOtherBytes_ = 0;
    std::optional<uint64_t> lastTold_;
};

} // namespace quicclient::client
