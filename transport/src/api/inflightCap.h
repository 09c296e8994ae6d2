// Short-queue sending: how much of a connection's own data may be in flight
// so that the bottleneck's queue stays short. Congestion controllers fill
// the path until the queue overflows (CUBIC) or keep up to a second
// bandwidth-delay product in it (BBR's cwnd gain), and everything sent
// later waits behind that queue, a small urgent stream too. The cap is the
// path's bandwidth-delay product (our windowed maximum of the bytes
// delivered per round, and our windowed minimum of ngtcp2's RTT samples)
// times a gain that cycles to keep probing upward; the write loop holds only
// streams at or below the default priority behind it.
//
// The rate is measured over whole rounds, not taken from ngtcp2's per-ACK
// delivery rate: ACKs that come in bunches make single samples overshoot,
// and ngtcp2 0.12 keeps its largest sample for as long as the sender is
// held (which it counts as app-limited), so one overshoot would set the cap
// for good. An overshooting cap queues our data, and the peer's ACKs behind
// it, which stretches the peer's RTT and starves its own estimate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace nalo::transport {

// The least RTT sample of a sliding window, kept in two halves: the minimum
// covers between half the window and the whole of it.
class WindowedMinRtt {
public:
    explicit WindowedMinRtt(uint64_t windowNs) : windowNs_(windowNs) {}
    void add(uint64_t rttNs, uint64_t ts);
    uint64_t get() const { return previous_ < current_ ? previous_ : current_; } // UINT64_MAX: none
private:
    uint64_t windowNs_;
    uint64_t halfStart_ = 0;
    uint64_t previous_ = UINT64_MAX, current_ = UINT64_MAX;
};

class InflightCap {
public:
    static constexpr size_t kRateRounds = 10; // rounds the bandwidth is the maximum of

    InflightCap();
    // Takes the connection's figures at ts: bytes delivered so far (sent
    // minus in flight; lost bytes count too, a small overestimate) and
    // ngtcp2's latest RTT sample (0: none).
    void update(uint64_t deliveredBytes, uint64_t latestRttNs, uint64_t ts);
    // Bytes in flight at which held streams wait; UINT64_MAX until a whole
    // round has been measured (slow start is the congestion controller's).
    uint64_t limit() const { return limit_; }
    double gain() const;
    uint64_t bandwidth() const; // bytes per second, 0: not measured yet

private:
    // Called once per minimum RTT with the round's delivery rate: leaves
    // startup once the rate stopped growing, then steps through the cycle.
    void nextPhase(uint64_t roundRate);

    WindowedMinRtt minRtt_;
    uint64_t phaseStart_ = 0;
    uint64_t deliveredAtPhaseStart_ = 0;
    unsigned phase_ = 0;
    bool filled_ = false;     // the path's rate is known: the cycle runs
    uint64_t fullRate_ = 0;   // startup: the rate that last grew by kShortQueueFullGrowth
    unsigned flatPhases_ = 0; // startup: phases since it did
    std::array<uint64_t, kRateRounds> roundRates_{};
    size_t nextRound_ = 0;
    uint64_t limit_ = UINT64_MAX;
};

} // namespace nalo::transport
