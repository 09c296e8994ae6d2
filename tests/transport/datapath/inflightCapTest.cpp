// The short-queue cap alone, on a made-up clock and a made-up path that
// delivers bytes at a known rate: nothing is held until a whole round has
// been measured; then the cap is the bandwidth-delay product times a gain
// (doubling during startup, then the cycle of probe, drain and cruise, one
// minimum RTT each), never below the floor; a round that delivered a burst
// is remembered only for the window, and the minimum RTT follows a base
// delay that grew once its window has forgotten the old one.
#include "api/inflightCap.h"
#include "common/limits.h"

#include <gtest/gtest.h>

#include <set>

namespace nalo::transport_test {
namespace {

using nalo::transport::InflightCap;
using nalo::transport::WindowedMinRtt;
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kBytesPerSecond = 2'500'000; // 20 Mbit/s
constexpr uint64_t kBdp50ms = 125'000;          // at a 50 ms RTT
constexpr uint64_t kStepNs = 10 * kMs;          // the write loop runs every 10 ms here

// A path with a 50 ms RTT whose delivery rate the test sets.
struct Path {
    InflightCap cap;
    uint64_t ts = 1000 * kMs;
    double delivered = 0;
    // Runs `steps` write-loop turns at `rate`; returns the gains seen.
    std::multiset<double> run(int steps, double rate)
    {
        std::multiset<double> gains;
        for (int i = 0; i < steps; ++i) {
            cap.update(uint64_t(delivered), 50 * kMs + uint64_t(i % 3) * kMs, ts);
            gains.insert(cap.gain());
            ts += kStepNs;
            delivered += rate * double(kStepNs) / 1e9;
        }
        return gains;
    }
};

TEST(InflightCap, HoldsNothingBeforeAWholeRoundWasMeasured)
{
    Path path;
    path.cap.update(0, 0, path.ts); // no RTT sample yet
    EXPECT_EQ(path.cap.limit(), UINT64_MAX);
    path.run(4, kBytesPerSecond); // 40 ms: less than one 50 ms round
    EXPECT_EQ(path.cap.limit(), UINT64_MAX);
    path.run(2, kBytesPerSecond);
    EXPECT_NE(path.cap.limit(), UINT64_MAX);
}

TEST(InflightCap, StartupDoublesWhileTheRateGrowsAndEndsWhenItStops)
{
    Path path;
    double rate = kBytesPerSecond / 16.0;
    for (int round = 0; round < 4; ++round, rate *= 2) {
        const std::multiset<double> gains = path.run(5, rate);
        EXPECT_EQ(gains.count(nalo::transport::kShortQueueStartupGain), gains.size()) << "round " << round;
    }
    // The rate stops growing: a few rounds later the cap drains, then cruises.
    const std::multiset<double> gains = path.run(8 * 5, kBytesPerSecond);
    EXPECT_GT(gains.count(nalo::transport::kShortQueueStartupGain), 0u);
    EXPECT_GT(gains.count(nalo::transport::kShortQueueDrainGain), 0u);
    EXPECT_GT(gains.count(nalo::transport::kShortQueueCruiseGain), 0u);
    EXPECT_DOUBLE_EQ(path.cap.gain(), nalo::transport::kShortQueueCruiseGain);
}

TEST(InflightCap, CyclesThroughProbeDrainAndCruiseAroundTheBandwidthDelayProduct)
{
    Path path;
    path.run(8 * 5, kBytesPerSecond); // startup ends on a steady path
    std::multiset<uint64_t> limits;
    for (int i = 0; i < 2 * 8 * 5; ++i) {
        path.run(1, kBytesPerSecond);
        limits.insert(path.cap.limit());
    }
    // Within a step's rounding of the bandwidth-delay product times each gain.
    const auto near = [&](double gain) {
        const double expected = double(kBdp50ms) * gain;
        for (uint64_t l : limits)
            if (std::abs(double(l) - expected) < expected * 0.05) return true;
        return false;
    };
    EXPECT_TRUE(near(nalo::transport::kShortQueueProbeGain));
    EXPECT_TRUE(near(nalo::transport::kShortQueueDrainGain));
    EXPECT_TRUE(near(nalo::transport::kShortQueueCruiseGain));
    EXPECT_LT(double(*limits.rbegin()), double(kBdp50ms) * nalo::transport::kShortQueueProbeGain * 1.1);
    EXPECT_GT(double(*limits.begin()), double(kBdp50ms) * nalo::transport::kShortQueueDrainGain * 0.9);
}

TEST(InflightCap, ABurstOfDeliveriesCountsOnlyForItsWindow)
{
    Path path;
    path.run(8 * 5, kBytesPerSecond);
    // ACKs that arrived in a bunch: one round seems to deliver twice the
    // rate; the mean with its neighbour still raises the estimate.
    path.delivered += double(kBdp50ms);
    path.run(5, kBytesPerSecond);
    EXPECT_GT(path.cap.bandwidth(), kBytesPerSecond * 5 / 4);
    EXPECT_LT(path.cap.bandwidth(), kBytesPerSecond * 2);
    // Once the window has moved past that round, the cap is the path's again.
    path.run(int(InflightCap::kRateRounds + 1) * 5, kBytesPerSecond);
    EXPECT_LT(path.cap.bandwidth(), kBytesPerSecond * 11 / 10);
}

TEST(InflightCap, NeverGoesBelowTheFloor)
{
    Path path;
    path.run(20, 10'000); // a path that delivers 10 kB/s
    EXPECT_EQ(path.cap.limit(), nalo::transport::kShortQueueMinCapBytes);
}

TEST(WindowedMinRtt, ForgetsSamplesOlderThanItsWindow)
{
    WindowedMinRtt rtt(10'000 * kMs);
    EXPECT_EQ(rtt.get(), UINT64_MAX);
    rtt.add(20 * kMs, 1 * kMs);
    rtt.add(60 * kMs, 2'000 * kMs);
    EXPECT_EQ(rtt.get(), 20 * kMs);
    // The path's base delay grew to 60 ms: within one window the old 20 ms
    // sample is gone.
    for (uint64_t ts = 2'000 * kMs; ts <= 12'000 * kMs; ts += 500 * kMs) rtt.add(60 * kMs + 1, ts);
    EXPECT_EQ(rtt.get(), 60 * kMs + 1);
    // A silence longer than the window keeps nothing from before it.
    rtt.add(90 * kMs, 40'000 * kMs);
    EXPECT_EQ(rtt.get(), 90 * kMs);
}

} // namespace
} // namespace nalo::transport_test
