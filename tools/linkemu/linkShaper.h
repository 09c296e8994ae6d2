// One direction of an emulated link, as a pure function of time: what happens
// to a datagram offered at a given moment (dropped, and why, or when it comes
// out). No sockets and no clock of its own, so its mechanics are testable
// exactly with a fixed seed and made-up times.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>

namespace nalo::linkemu {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// Two-state (Gilbert-Elliott) loss: in the good state datagrams are lost with
// LinkDirection::lossRate; the chain moves to the bad state with
// goodToBad per datagram, where each is lost with lossInBad, and back with
// badToGood. Zero goodToBad: no bursts.
struct BurstLoss {
    double goodToBad = 0;
    double badToGood = 1;
    double lossInBad = 1;
};

struct LinkDirection {
    double rateBitsPerSecond = 0; // 0: unlimited
    Duration delay{0};            // one-way propagation delay
    Duration jitter{0};           // extra delay, uniform in [0, jitter], order kept
    double lossRate = 0;          // random loss in the good state
    BurstLoss burst;
    double reorderRate = 0; // share of datagrams held back by reorderDelay
    Duration reorderDelay{std::chrono::milliseconds(5)};
    size_t queueBytes = 0; // drop-tail bottleneck queue; 0: unbounded
    uint32_t seed = 1;
};

enum class Verdict { Deliver, LostRandom, LostBurst, QueueFull, Outage };

struct ShaperStats {
    uint64_t offered = 0, delivered = 0;
    uint64_t lostRandom = 0, lostBurst = 0, queueDrops = 0, outageDrops = 0, reordered = 0;
    uint64_t bytesDelivered = 0;
};

struct Decision {
    Verdict verdict = Verdict::Deliver;
    Clock::time_point deliverAt{}; // when Deliver
};

class LinkShaper {
public:
    explicit LinkShaper(LinkDirection direction);

    // A datagram of `bytes` offered at `now`. Times must not go backwards.
    Decision offer(Clock::time_point now, size_t bytes);

    // Everything offered in [from, from + length) is dropped.
    void setOutage(Clock::time_point from, Duration length);

    // Datagrams offered from `from` on are serialised at rateBitsPerSecond
    // (0: unlimited), as a link whose rate falls or recovers mid-run. What
    // was already queued keeps the rate it was offered at. One change is
    // pending at a time; a later call replaces it.
    void setRate(Clock::time_point from, double rateBitsPerSecond);

    // Bytes waiting in the bottleneck queue at `now` (not yet serialised).
    size_t queuedBytes(Clock::time_point now) const;

    const ShaperStats& stats() const { return stats_; }
    const LinkDirection& direction() const { return direction_; }

private:
    Duration serialisation(size_t bytes) const;
    bool lost(Verdict& why);

    LinkDirection direction_;
    std::mt19937 rng_;
    std::uniform_real_distribution<double> chance_{0.0, 1.0};
    bool badState_ = false;
    Clock::time_point linkFreeAt_{};    // when the bottleneck has sent all it holds
    Clock::time_point lastDeliverAt_{}; // keeps jitter from reordering
    std::optional<Clock::time_point> outageFrom_;
    std::optional<Clock::time_point> rateFrom_;
    double nextRateBitsPerSecond_ = 0;
    Clock::time_point outageUntil_{};
    ShaperStats stats_;
};

} // namespace nalo::linkemu
