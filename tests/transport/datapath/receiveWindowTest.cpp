// A stream's receive window as we grow it (ngtcp2 keeps a fixed one): the
// credit handed back is what the app consumed, plus the growth when half the
// window came back less than two round trips after the previous update;
// the window doubles up to its cap and never past it, stays put for a
// reader slower than that, and a window set above the cap is kept.
#include "api/receiveWindow.h"

#include <gtest/gtest.h>

namespace nalo::transport_test {
namespace {

using nalo::transport::ReceiveWindow;
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kRtt = 80 * kMs;

TEST(ReceiveWindow, CreditIsTheConsumedBytesUntilHalfTheWindowCameBack)
{
    ReceiveWindow w(64 * 1024, 1024 * 1024);
    EXPECT_EQ(w.onConsumed(16 * 1024, 0, kRtt), 16 * 1024u);
    EXPECT_EQ(w.onConsumed(16 * 1024, 1 * kMs, kRtt), 16 * 1024u);
    // The first update has no earlier one to be measured against.
    EXPECT_EQ(w.onConsumed(1, 2 * kMs, kRtt), 1u);
    EXPECT_EQ(w.window(), 64 * 1024u);
}

TEST(ReceiveWindow, DoublesWhenUsedUpWithinTwoRoundTripsUpToTheCap)
{
    const uint64_t cap = 1024 * 1024;
    ReceiveWindow w(64 * 1024, cap);
    uint64_t ts = 0;
    uint64_t credit = 0, consumed = 0;
    for (int i = 0; i < 200; ++i) {
        ts += kRtt / 32;
        credit += w.onConsumed(32 * 1024, ts, kRtt);
        consumed += 32 * 1024;
        EXPECT_LE(w.window(), cap);
    }
    EXPECT_EQ(w.window(), cap);
    // What the peer may send past the consumed offset is the window.
    EXPECT_EQ(64 * 1024 + credit - consumed, cap);
}

TEST(ReceiveWindow, StaysForAReaderSlowerThanTwoRoundTrips)
{
    ReceiveWindow w(64 * 1024, 1024 * 1024);
    uint64_t ts = 0;
    for (int i = 0; i < 20; ++i) {
        ts += 3 * kRtt;
        EXPECT_EQ(w.onConsumed(40 * 1024, ts, kRtt), 40 * 1024u);
    }
    EXPECT_EQ(w.window(), 64 * 1024u);
}

TEST(ReceiveWindow, GrowsToTheCapExactlyAndKeepsALargerInitialWindow)
{
    ReceiveWindow w(96 * 1024, 128 * 1024);
    EXPECT_EQ(w.onConsumed(50 * 1024, 0, kRtt), 50 * 1024u);
    EXPECT_EQ(w.onConsumed(50 * 1024, kMs, kRtt), 50 * 1024u + 32 * 1024u);
    EXPECT_EQ(w.window(), 128 * 1024u);
    ReceiveWindow big(4 * 1024 * 1024, 1024 * 1024);
    for (uint64_t ts = 0; ts < 100 * kMs; ts += kMs) big.onConsumed(3 * 1024 * 1024, ts, kRtt);
    EXPECT_EQ(big.window(), 4 * 1024 * 1024u);
}

} // namespace
} // namespace nalo::transport_test
