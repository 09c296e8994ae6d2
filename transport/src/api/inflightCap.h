// Short-queue sending: how much of a connection's own data may be in flight
// so that the bottleneck's queue stays short. Congestion controllers fill
// the path until the queue overflows (CUBIC) or keep up to a second
// bandwidth-delay product in it (BBR's cwnd gain), and everything sent
// later waits behind that queue, a small urgent stream too. The cap is the
// path's bandwidth-delay product from ngtcp2's own estimates (the delivery
// rate, a windowed maximum over 12 rounds, and our windowed minimum of its
// RTT samples) times a gain that cycles to keep probing upward; the write
// loop holds only streams at or below the default priority behind it.
#pragma once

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
    InflightCap();
    // Takes the connection's figures at ts: ngtcp2's delivery rate (bytes
    // per second, 0 until sampled) and its latest RTT sample (0: none).
    void update(uint64_t deliveryRateBytesPerSecond, uint64_t latestRttNs, uint64_t ts);
    // Bytes in flight at which held streams wait; UINT64_MAX until the path
    // has been measured (slow start is the congestion controller's).
    uint64_t limit() const { return limit_; }
    double gain() const;

private:
    WindowedMinRtt minRtt_;
    uint64_t phaseStart_ = 0;
    unsigned phase_ = 0;
    uint64_t limit_ = UINT64_MAX;
};

} // namespace nalo::transport
