// The short-queue cap alone, on a made-up clock: nothing is held until the
// path has been measured; then the cap is the bandwidth-delay product times
// the cycle's gain (probe, drain, cruise, one minimum RTT each), never below
// the floor, and it follows a base delay that grew once the window has
// forgotten the old one.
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

TEST(InflightCap, HoldsNothingBeforeThePathIsMeasured)
{
    InflightCap cap;
    cap.update(0, 0, 1 * kMs);
    EXPECT_EQ(cap.limit(), UINT64_MAX);
    cap.update(kBytesPerSecond, 0, 2 * kMs); // a rate but no RTT yet
    EXPECT_EQ(cap.limit(), UINT64_MAX);
    cap.update(0, 50 * kMs, 3 * kMs); // an RTT but no rate yet
    EXPECT_EQ(cap.limit(), UINT64_MAX);
}

TEST(InflightCap, CyclesThroughProbeDrainAndCruiseAroundTheBandwidthDelayProduct)
{
    InflightCap cap;
    std::multiset<uint64_t> limits;
    uint64_t ts = 1000 * kMs;
    // Two whole cycles, sampled every 10 ms of a 50 ms minimum RTT.
    for (int i = 0; i < 2 * 8 * 5; ++i, ts += 10 * kMs) {
        cap.update(kBytesPerSecond, 50 * kMs + (i % 3) * kMs, ts);
        limits.insert(cap.limit());
    }
    const auto at = [](double gain) { return uint64_t(double(kBdp50ms) * gain); };
    EXPECT_GT(limits.count(at(nalo::transport::kShortQueueProbeGain)), 0u);
    EXPECT_GT(limits.count(at(nalo::transport::kShortQueueDrainGain)), 0u);
    // Cruise is most of the time.
    EXPECT_GT(limits.count(at(nalo::transport::kShortQueueCruiseGain)), limits.size() / 2);
    EXPECT_EQ(*limits.begin(), at(nalo::transport::kShortQueueDrainGain));
    EXPECT_EQ(*limits.rbegin(), at(nalo::transport::kShortQueueProbeGain));
}

TEST(InflightCap, NeverGoesBelowTheFloor)
{
    InflightCap cap;
    cap.update(10'000, 1 * kMs, 5 * kMs); // 10 bytes in flight would fill it
    EXPECT_EQ(cap.limit(), nalo::transport::kShortQueueMinCapBytes);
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
