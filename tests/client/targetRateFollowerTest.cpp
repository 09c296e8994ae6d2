// TargetRateFollower on synthetic samples and times: a change of the rate
// left for video by more than a tenth is told, a smaller one is not, the
// other channels' use is taken off the link's estimate, and nothing is told
// more often than once per interval however fast samples come.
#include "quicclient/connection/targetRateFollower.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using quicclient::client::TargetRateFollower;
using Clock = TargetRateFollower::Clock;
using std::chrono::milliseconds;

constexpr uint64_t kMbit = 1'000'000;

struct Step {
    int atMs;            // since the first sample
    uint64_t linkBps;    // the link's estimate
    uint64_t otherBytes; // the other channels' completed bytes so far
    std::optional<uint64_t> told;
    const char* why;
};

TEST(TargetRateFollowerTest, TellsChangesAboveATenthAtMostOncePerInterval)
{
    const std::vector<Step> steps{
        {0, 10 * kMbit, 0, std::nullopt, "the first sample only starts the measure"},
        {100, 10 * kMbit, 0, 10 * kMbit, "the first rate is told"},
        {150, 20 * kMbit, 0, std::nullopt, "within the interval of the last sample"},
        {250, 10'900'000, 0, std::nullopt, "9% above the last told"},
        {350, 9'100'000, 0, std::nullopt, "9% below the last told"},
        {450, 11'100'000, 0, 11'100'000, "11% above"},
        // 12'500 bytes in 100 ms are 1 Mbit/s taken by the other channels.
        {550, 11'100'000, 12'500, std::nullopt, "10.1 Mbit/s left: 9% below"},
        {650, 11'100'000, 50'000, 8'100'000, "3 Mbit/s used by the others: 27% below"},
        {750, 1 * kMbit, 100'000, 0, "the others use more than the link: nothing is left"},
        {850, 1 * kMbit, 112'500, std::nullopt, "still nothing left"},
        {950, 2 * kMbit, 112'500, 2 * kMbit, "from nothing, any rate is a change"},
    };
    TargetRateFollower follower;
    const Clock::time_point start = Clock::now();
    for (const Step& step : steps) {
        EXPECT_EQ(follower.sample(start + milliseconds(step.atMs), step.linkBps, step.otherBytes), step.told)
            << "at " << step.atMs << " ms: " << step.why;
    }
}

TEST(TargetRateFollowerTest, NeverTellsMoreOftenThanTheInterval)
{
    TargetRateFollower follower;
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> lastTold;
    int told = 0;
    // A sample every 7 ms whose rate swings by half each time.
    for (int i = 0; i < 300; ++i) {
        const Clock::time_point now = start + milliseconds(7 * i);
        const uint64_t rate = (i % 2 == 0 ? 10 : 20) * kMbit;
        if (follower.sample(now, rate, 0)) {
            if (lastTold) {
                EXPECT_GE(now - *lastTold, TargetRateFollower::MIN_INTERVAL) << "sample " << i;
            }
            lastTold = now;
            ++told;
        }
    }
    // 2.1 s of samples: a change is told at about every interval.
    EXPECT_GE(told, 10);
}

} // namespace
