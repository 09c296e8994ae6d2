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
    // Phase 0 probes, phase 1 drains, the rest cruise.
    if (phase_ == 0) return kShortQueueProbeGain;
    if (phase_ == 1) return kShortQueueDrainGain;
    return kShortQueueCruiseGain;
}

void InflightCap::update(uint64_t deliveryRateBytesPerSecond, uint64_t latestRttNs, uint64_t ts)
{
    if (latestRttNs > 0) minRtt_.add(latestRttNs, ts);
    const uint64_t rtt = minRtt_.get();
    if (deliveryRateBytesPerSecond == 0 || rtt == UINT64_MAX) {
        limit_ = UINT64_MAX;
        return;
    }
    if (phaseStart_ == 0) {
        // The first measured round cruises: slow start has just probed.
        phaseStart_ = ts;
        phase_ = 2;
    } else if (ts - phaseStart_ >= rtt) {
        phase_ = (phase_ + 1) % kShortQueueCyclePhases;
        phaseStart_ = ts;
    }
    const double bdp = double(deliveryRateBytesPerSecond) * double(rtt) / 1e9;
    limit_ = std::max<uint64_t>(uint64_t(bdp * gain()), kShortQueueMinCapBytes);
}

} // namespace nalo::transport
