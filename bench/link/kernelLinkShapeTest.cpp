// The kernel link bench's pure parts: the profiles it measures, the
// wirefilter command line each direction gets, and reading ping's summary.
#include "bench/link/kernelLinkShape.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nalo::bench {
namespace {

// Returns the argument that follows the first occurrence of flag. A flag that is missing or stands
// last gives an empty string, so a wrong command line fails the comparison instead of reading past
// the end.
std::string valueAfter(const std::vector<std::string>& args, const std::string& flag)
{
    const auto it = std::find(args.begin(), args.end(), flag);
    return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
}

TEST(KernelLinkShape, ProfilesAreTheMeasuredLinks)
{
    struct Expected {
        const char* name;
        double mbit, rttMs, lossPercent;
    };
    const Expected expected[] = {{"20m-50ms", 20, 50, 0},
                                 {"20m-50ms-1pct", 20, 50, 1},
                                 {"50m-10ms-0.1pct", 50, 10, 0.1},
                                 {"10m-80ms-3pct", 10, 80, 3}};
    // The lookups by name below would miss an extra profile; comparing the counts makes one fail
    // here until it gets its own row.
    ASSERT_EQ(kernelLinkProfiles().size(), std::size(expected));
    for (const Expected& e : expected) {
        const std::optional<KernelLinkShape> link = findKernelLink(e.name);
        // ASSERT ends the test here, because the lines below dereference the optional.
        ASSERT_TRUE(link) << e.name;
        EXPECT_DOUBLE_EQ(link->rateBitsPerSecond, e.mbit * 1e6) << e.name;
        EXPECT_DOUBLE_EQ(link->rttMs, e.rttMs) << e.name;
        EXPECT_DOUBLE_EQ(link->lossPercent, e.lossPercent) << e.name;
        EXPECT_EQ(link->queueBytes, 256u * 1024) << e.name;
    }
    // "20m" begins two profile names, so this checks that a lookup wants the whole name and not a
    // prefix.
    EXPECT_FALSE(findKernelLink("20m"));
}

TEST(KernelLinkShape, EachDirectionGetsRateHalfTheRttQueueAndLoss)
{
    // The values follow the struct's field order: name, rate, RTT, loss, mean burst, queue. The
    // expectations derive from them: 20e6 / 8 = 2500000 bytes per second, and 50 / 2 = 25 ms one
    // way.
    KernelLinkShape link{"x", 20e6, 50, 1, 0, 262144};
    const std::vector<std::string> args = wirefilterArgs(link, "/w/a", "/w/b", "/w/up.pid");
    EXPECT_EQ(valueAfter(args, "-v"), "/w/a:/w/b");
    EXPECT_EQ(valueAfter(args, "--pidfile"), "/w/up.pid");
    EXPECT_NE(std::find(args.begin(), args.end(), "--daemon"), args.end());
    EXPECT_EQ(valueAfter(args, "-b"), "2500000"); // bytes per second
    EXPECT_EQ(valueAfter(args, "-d"), "25");      // one way
    EXPECT_EQ(valueAfter(args, "-c"), "262144");
    EXPECT_EQ(valueAfter(args, "-l"), "1");
    // A mean burst of 0 stands for independent losses, so the burst flag has to be absent, not
    // passed as 0.
    EXPECT_EQ(std::find(args.begin(), args.end(), "-L"), args.end());

    link.lossPercent = 0.1;
    link.meanLossBurst = 4;
    const std::vector<std::string> bursty = wirefilterArgs(link, "/w/a", "/w/b", "/w/up.pid");
    EXPECT_EQ(valueAfter(bursty, "-l"), "0.1");
    EXPECT_EQ(valueAfter(bursty, "-L"), "4");

    // The burst length is still 4 here; a loss of zero alone must drop the loss flag.
    link.lossPercent = 0;
    const std::vector<std::string> clean = wirefilterArgs(link, "/w/a", "/w/b", "/w/up.pid");
    EXPECT_EQ(std::find(clean.begin(), clean.end(), "-l"), clean.end());
}

TEST(KernelLinkShape, PingSummaryGivesTheMinimumRoundTrip)
{
    EXPECT_EQ(pingMinRttMs("10 packets transmitted, 10 received, 0% packet loss, time 1803ms\n"
                           "rtt min/avg/max/mdev = 50.539/50.589/50.724/0.068 ms\n"),
              50.539);
    EXPECT_FALSE(pingMinRttMs("10 packets transmitted, 0 received, 100% packet loss, time 1803ms\n"));
    // The summary line is present but holds no number, which has to give an empty result just like
    // a missing line.
    EXPECT_FALSE(pingMinRttMs("rtt min/avg/max/mdev = garbage"));
}

TEST(KernelLinkShape, RowNamesSayRateRttAndLoss)
{
    EXPECT_EQ(describe(*findKernelLink("20m-50ms")), "20M 50ms");
    EXPECT_EQ(describe(*findKernelLink("50m-10ms-0.1pct")), "50M 10ms 0.1%");
    KernelLinkShape bursty = *findKernelLink("10m-80ms-3pct");
    bursty.meanLossBurst = 4;
    EXPECT_EQ(describe(bursty), "10M 80ms 3% in bursts of 4");
}

} // namespace
} // namespace nalo::bench
