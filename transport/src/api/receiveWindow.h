// A stream's receive window, grown here rather than by ngtcp2. ngtcp2 0.12's
// own growth (max_stream_window) can desynchronise the two ends: when a
// MAX_STREAM_DATA frame it builds does not fit the packet, the frame stays
// queued and goes out in the next packet, but ngtcp2 does not record the
// limit it carries; its window has meanwhile doubled, so it may never send
// a larger one. The peer then sends up to a limit ngtcp2 does not know and
// the connection dies with FLOW_CONTROL_ERROR (seen through 3% loss, where
// retransmitted frames fill packets). Without growth every frame carries
// the credit returned so far, the stream keeps asking to send one until one
// fits, and the one that fits records a limit at least as large.
//
// So ngtcp2 keeps a fixed window and we hand it extra credit instead, by
// the same rule: once half the window was returned, the window doubles (up
// to the cap) if the previous update was less than two round trips ago.
#pragma once

#include <cstdint>

namespace nalo::transport {

class ReceiveWindow {
public:
    // A window of 0 is unset (reset() before use).
    ReceiveWindow() = default;
    ReceiveWindow(uint64_t initial, uint64_t max) { reset(initial, max); }
    void reset(uint64_t initial, uint64_t max)
    {
        window_ = initial;
        max_ = max < initial ? initial : max;
        returned_ = 0;
        lastUpdateNs_ = kNever;
    }
    bool isSet() const { return window_ != 0; }
    // The app consumed `bytes` at `nowNs`; returns the stream credit to hand
    // ngtcp2: the bytes, plus the growth when the window grows.
    uint64_t onConsumed(uint64_t bytes, uint64_t nowNs, uint64_t smoothedRttNs);
    uint64_t window() const { return window_; }

private:
    static constexpr uint64_t kNever = UINT64_MAX;
    uint64_t window_ = 0;
    uint64_t max_ = 0;
    uint64_t returned_ = 0; // credit returned since the last update
    uint64_t lastUpdateNs_ = kNever;
};

} // namespace nalo::transport
