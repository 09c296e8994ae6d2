#include "api/inflightCap.h"

#include "common/limits.h"

#include <algorithm>

namespace nalo::transport {

void WindowedMinRtt::add(uint64_t rttNs, uint64_t ts)
{
    const uint64_t elapsed = ts - halfStart_;
    if (halfStart_ == 0 || elapsed >= windowNs_ / 2) {
        // A gap longer than the window leaves nothing of the old samples.
        previous_ = halfStart_ != 0 && elapsed < windowNs_ ? current_ : UINT64_MAX;
        current_ = UINT64_MAX;
        halfStart_ = ts;
    }
    current_ = std::min(current_, rttNs);
}

InflightCap::InflightCap() : minRtt_(kShortQueueMinRttWindowNs) {}

double InflightCap::gain() const
{
    if (!filled_) return kShortQueueStartupGain;
    // Phase 0 probes, phase 1 drains, the rest cruise.
    if (phase_ == 0) return kShortQueueProbeGain;
    if (phase_ == 1) return kShortQueueDrainGain;
    return kShortQueueCruiseGain;
}

uint64_t InflightCap::bandwidth() const
{
    // The best of two-round means: one round's ACKs may come in a bunch
    // (a delayed ACK, a relay that stalled), the mean of two is steadier.
    uint64_t best = 0;
    for (size_t i = 0; i < kRateRounds; ++i)
        best = std::max(best, (roundRates_[i] + roundRates_[(i + 1) % kRateRounds]) / 2);
    return best;
}

void InflightCap::nextPhase(uint64_t roundRate)
{
    roundRates_[nextRound_] = roundRate;
    nextRound_ = (nextRound_ + 1) % kRateRounds;
    if (filled_) {
        phase_ = (phase_ + 1) % kShortQueueCyclePhases;
        return;
    }
    // As BBR leaves startup: the rate grew by less than a quarter in each of
    // the last few rounds.
    if (double(roundRate) >= double(fullRate_) * kShortQueueFullGrowth) {
        fullRate_ = roundRate;
        flatPhases_ = 0;
    } else if (++flatPhases_ >= kShortQueueFlatPhases) {
        filled_ = true;
        phase_ = 1; // drain what startup queued, then cruise
    }
}

void InflightCap::update(uint64_t deliveredBytes, uint64_t latestRttNs, uint64_t ts)
{
    if (latestRttNs > 0) minRtt_.add(latestRttNs, ts);
    const uint64_t rtt = minRtt_.get();
    if (rtt == UINT64_MAX) return; // nothing measured yet: no cap
    if (phaseStart_ == 0) {
        phaseStart_ = ts;
        deliveredAtPhaseStart_ = deliveredBytes;
        return;
    }
    if (ts - phaseStart_ < rtt) return; // the round goes on with its cap
    const uint64_t delivered =
        deliveredBytes > deliveredAtPhaseStart_ ? deliveredBytes - deliveredAtPhaseStart_ : 0;
    nextPhase(uint64_t(double(delivered) * 1e9 / double(ts - phaseStart_)));
    phaseStart_ = ts;
    deliveredAtPhaseStart_ = deliveredBytes;
    const double bdp = double(bandwidth()) * double(rtt) / 1e9;
    limit_ = std::max<uint64_t>(uint64_t(bdp * gain()), kShortQueueMinCapBytes);
}

} // namespace nalo::transport
