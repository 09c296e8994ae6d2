/*
 * Decides the fate of each datagram from the time it is offered and the state left by earlier
 * ones. An offer passes through a pending rate change, the outage window, the queue limit, the
 * bottleneck's sending time and the loss draw, then gets its delivery time. The backlog is not
 * stored as bytes but as the moment the bottleneck falls idle. There is no locking here, so
 * callers on several threads must serialise their calls.
 */
#include "tools/linkemu/linkShaper.h"

#include <algorithm>

namespace nalo::linkemu {

LinkShaper::LinkShaper(LinkDirection direction) : direction_(direction), rng_(direction.seed) {}

Duration LinkShaper::serialisation(size_t bytes) const
{
    // At 10 Mbit/s, 1250 bytes take 1250 * 8 * 1e9 / 1e7 = 1000000 ns, or 1 ms.
    if (direction_.rateBitsPerSecond <= 0) return Duration(0);
    return Duration(
        static_cast<int64_t>(static_cast<double>(bytes) * 8.0 * 1e9 / direction_.rateBitsPerSecond));
}

size_t LinkShaper::queuedBytes(Clock::time_point now) const
{
    // Turns the remaining busy time back into bytes: 2 ms left at 10 Mbit/s is 2500 bytes.
    if (direction_.rateBitsPerSecond <= 0 || linkFreeAt_ <= now) return 0;
    const double seconds = std::chrono::duration<double>(linkFreeAt_ - now).count();
    return static_cast<size_t>(seconds * direction_.rateBitsPerSecond / 8.0);
}

void LinkShaper::setOutage(Clock::time_point from, Duration length)
{
    outageFrom_ = from;
    outageUntil_ = from + length;
}

void LinkShaper::setRate(Clock::time_point from, double rateBitsPerSecond)
{
    rateFrom_ = from;
    nextRateBitsPerSecond_ = rateBitsPerSecond;
}

bool LinkShaper::lost(Verdict& why)
{
    // The chain steps once per datagram, so bursts are counted in datagrams.
    const BurstLoss& b = direction_.burst;
    // With goodToBad at zero no number is drawn and the state stays good.
    if (b.goodToBad > 0) {
        badState_ = badState_ ? chance_(rng_) >= b.badToGood : chance_(rng_) < b.goodToBad;
    }
    if (badState_ && chance_(rng_) < b.lossInBad) {
        why = Verdict::LostBurst;
        return true;
    }
    if (!badState_ && direction_.lossRate > 0 && chance_(rng_) < direction_.lossRate) {
        why = Verdict::LostRandom;
        return true;
    }
    return false;
}

Decision LinkShaper::offer(Clock::time_point now, size_t bytes)
{
    ++stats_.offered;
    if (rateFrom_ && now >= *rateFrom_) {
        direction_.rateBitsPerSecond = nextRateBitsPerSecond_;
        rateFrom_.reset();
    }
    Decision d;
    // Checked before the link is charged, so datagrams dropped in an outage use no bottleneck
    // time.
    if (outageFrom_ && now >= *outageFrom_ && now < outageUntil_) {
        ++stats_.outageDrops;
        d.verdict = Verdict::Outage;
        return d;
    }
    // The new datagram counts too: with a limit of 3000 bytes and 2500 queued, one of 1250 is
    // dropped.
    if (direction_.queueBytes != 0 && queuedBytes(now) + bytes > direction_.queueBytes) {
        ++stats_.queueDrops;
        d.verdict = Verdict::QueueFull;
        return d;
    }
    // The datagram takes its turn on the bottleneck whether or not the air
    // loses it afterwards: a lost datagram still used the link.
    linkFreeAt_ = std::max(linkFreeAt_, now) + serialisation(bytes);
    if (lost(d.verdict)) {
        ++(d.verdict == Verdict::LostBurst ? stats_.lostBurst : stats_.lostRandom);
        return d;
    }
    Clock::time_point at = linkFreeAt_ + direction_.delay;
    if (direction_.jitter.count() > 0) {
        std::uniform_int_distribution<int64_t> extra(0, direction_.jitter.count());
        at += Duration(extra(rng_));
    }
    if (direction_.reorderRate > 0 && chance_(rng_) < direction_.reorderRate) {
        ++stats_.reordered;
        at += direction_.reorderDelay; // overtaken by what follows; order kept for the rest
    } else {
        // Jitter may not overtake: if the previous datagram leaves at 30 ms and this one came out
        // at 28 ms, it is moved to 30 ms.
        at = std::max(at, lastDeliverAt_);
        lastDeliverAt_ = at;
    }
    ++stats_.delivered;
    stats_.bytesDelivered += bytes;
    d.deliverAt = at;
    return d;
}

} // namespace nalo::linkemu
