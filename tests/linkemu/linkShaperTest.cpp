// One direction's shaping as a function of made-up times: exact and
// repeatable with a fixed seed.
#include "tools/linkemu/linkShaper.h"
#include "tools/linkemu/linkProfiles.h"

#include <gtest/gtest.h>

namespace nalo::linkemu {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Drives LinkShaper with invented times and checks the verdict and delivery time of each offer, or
// the counters afterwards. Times are offsets from kStart and no clock is read, so a result depends
// only on the settings, the seed and the offers made. A shaper carries its queue and counters from
// one offer to the next, so the order of calls within a test matters and each test builds its own
// shaper.
const Clock::time_point kStart{};

// Offers datagram i at kStart + i * spacing. The counters returned are the shaper's running
// totals, so they describe this batch alone only if the shaper is fresh.
ShaperStats offerMany(LinkShaper& shaper, int count, size_t bytes, Duration spacing)
{
    for (int i = 0; i < count; ++i) {
        shaper.offer(kStart + i * spacing, bytes);
    }
    return shaper.stats();
}

TEST(LinkShaperTest, RandomLossIsRepeatableWithASeedAndNearItsRate)
{
    LinkDirection d;
    d.lossRate = 0.03;
    d.seed = 7;
    LinkShaper first(d), second(d);
    const ShaperStats a = offerMany(first, 20000, 1200, microseconds(10));
    const ShaperStats b = offerMany(second, 20000, 1200, microseconds(10));
    EXPECT_EQ(a.lostRandom, b.lostRandom);
    // Delivered and randomly lost add up to every offer, so no datagram was dropped for another
    // reason.
    EXPECT_EQ(a.delivered + a.lostRandom, 20000u);
    // 600 expected; 5 standard deviations either side.
    EXPECT_GT(a.lostRandom, 480u);
    // 20000 * 0.03 is 600, and the standard deviation is sqrt(20000 * 0.03 * 0.97), about 24, so
    // five of them are about 120.
    EXPECT_LT(a.lostRandom, 720u);
    d.seed = 8;
    LinkShaper other(d);
    EXPECT_NE(offerMany(other, 20000, 1200, microseconds(10)).lostRandom, a.lostRandom);
}

TEST(LinkShaperTest, BurstLossLosesRunsOfDatagrams)
{
    LinkDirection d;
    d.burst = BurstLoss{0.01, 0.25, 1.0}; // bursts of 4 datagrams on average
    d.seed = 3;
    LinkShaper shaper(d);
    int runs = 0, lost = 0, runLength = 0, longest = 0;
    for (int i = 0; i < 20000; ++i) {
        if (shaper.offer(kStart + i * microseconds(10), 1200).verdict == Verdict::LostBurst) {
            ++lost;
            // The old value 0 marks the first loss of a run; after the increment runLength is the
            // current length. Lost, lost, delivered, lost gives 2 runs, 3 lost and a longest run
            // of 2.
            if (runLength++ == 0) ++runs;
            longest = std::max(longest, runLength);
        } else {
            runLength = 0;
        }
    }
    // Stops the test before the division below if there were no runs, and asks for enough of them
    // to make the average meaningful.
    ASSERT_GT(runs, 50);
    EXPECT_GT(double(lost) / runs, 2.5); // random loss at this rate would give ~1
    EXPECT_GE(longest, 8);
    EXPECT_EQ(shaper.stats().lostRandom, 0u);
    LinkShape lossy = *findLink("lossy");
    EXPECT_NEAR(meanLossRate(lossy), 0.03, 0.005);
}

TEST(LinkShaperTest, ABurstBeyondTheQueueIsDroppedAtTheTail)
{
    LinkDirection d;
    d.rateBitsPerSecond = 8e6; // 1 byte per microsecond
    d.queueBytes = 10000;
    LinkShaper shaper(d);
    // 20 datagrams of 1000 bytes at one instant: 10 fit, the rest find it full.
    std::vector<Verdict> verdicts;
    for (int i = 0; i < 20; ++i) {
        verdicts.push_back(shaper.offer(kStart, 1000).verdict);
    }
    for (int i = 0; i < 20; ++i) {
        // The tenth datagram fills the queue to exactly 10000 bytes and is still taken, so the
        // limit is inclusive. All offers share one instant, so nothing drains between them.
        EXPECT_EQ(verdicts[i], i < 10 ? Verdict::Deliver : Verdict::QueueFull) << i;
    }
    EXPECT_EQ(shaper.stats().queueDrops, 10u);
    // The ten refused datagrams took up no room.
    EXPECT_EQ(shaper.queuedBytes(kStart), 10000u);
    // Once the link has sent half of it, half of the room is back.
    EXPECT_EQ(shaper.queuedBytes(kStart + microseconds(5000)), 5000u);
    int accepted = 0;
    for (int i = 0; i < 10; ++i) {
        accepted += shaper.offer(kStart + microseconds(5000), 1000).verdict == Verdict::Deliver;
    }
    // 5000 bytes are still queued after 5000 us, which leaves room for 5 of the 10 offered.
    EXPECT_EQ(accepted, 5);
}

TEST(LinkShaperTest, DeliveryIsSerialisationPlusDelayInOfferOrder)
{
    LinkDirection d;
    d.rateBitsPerSecond = 8e6;
    d.delay = milliseconds(25);
    d.jitter = milliseconds(3);
    d.seed = 11;
    LinkShaper shaper(d);
    Clock::time_point previous{};
    for (int i = 0; i < 1000; ++i) {
        const Decision out = shaper.offer(kStart, 1000);
        ASSERT_EQ(out.verdict, Verdict::Deliver);
        // Datagram i waits for the i before it, at 1000 us each: the first is due at 26 ms, the
        // second at 27 ms. Jitter of up to 3 ms exceeds that spacing, so independent jitter alone
        // could swap neighbours.
        const Clock::time_point earliest = kStart + microseconds(1000 * (i + 1)) + milliseconds(25);
        EXPECT_GE(out.deliverAt, earliest);
        EXPECT_LE(out.deliverAt, earliest + milliseconds(3));
        EXPECT_GE(out.deliverAt, previous); // jitter never reorders
        previous = out.deliverAt;
    }
}

TEST(LinkShaperTest, ReorderedDatagramsAreOvertaken)
{
    LinkDirection d;
    d.delay = milliseconds(10);
    d.reorderRate = 0.1;
    d.reorderDelay = milliseconds(5);
    d.seed = 5;
    LinkShaper shaper(d);
    std::vector<Clock::time_point> times;
    for (int i = 0; i < 1000; ++i) {
        times.push_back(shaper.offer(kStart + i * microseconds(100), 1200).deliverAt);
    }
    // A datagram is overtaken when one offered after it comes out first.
    uint64_t overtaken = 0;
    Clock::time_point earliestLater = Clock::time_point::max();
    for (size_t i = times.size(); i-- > 0;) {
        // Walks backwards with the earliest delivery among later offers. For 10, 15.1 and 10.2 ms,
        // only 15.1 is above the minimum behind it, so one is counted. The i-- > 0 test reaches
        // index 0 without wrapping the unsigned counter.
        overtaken += times[i] > earliestLater;
        earliestLater = std::min(earliestLater, times[i]);
    }
    EXPECT_GT(shaper.stats().reordered, 50u);
    // Equality needs some datagram that was not held back to follow each held one; which ones are
    // held rests on the seed.
    EXPECT_EQ(overtaken, shaper.stats().reordered);
}

TEST(LinkShaperTest, AnOutageDropsEverythingOfferedInItsWindowOnly)
{
    LinkShaper shaper(LinkDirection{});
    shaper.setOutage(kStart + milliseconds(100), std::chrono::seconds(2));
    struct Case {
        Duration at;
        Verdict verdict;
    };
    // The window includes its start and excludes its end: 100 ms is dropped, 2100 ms passes.
    const Case cases[] = {{milliseconds(99), Verdict::Deliver},
                          {milliseconds(100), Verdict::Outage},
                          {milliseconds(2099), Verdict::Outage},
                          {milliseconds(2100), Verdict::Deliver}};
    for (const Case& c : cases) {
        EXPECT_EQ(shaper.offer(kStart + c.at, 100).verdict, c.verdict) << c.at.count();
    }
    EXPECT_EQ(shaper.stats().outageDrops, 2u);
}

TEST(LinkShaperTest, ARateChangeSerialisesWhatIsOfferedFromItsTimeAtTheNewRate)
{
    LinkDirection d;
    d.rateBitsPerSecond = 20e6;
    LinkShaper shaper(d);
    constexpr size_t kBytes = 1250; // 10000 bits: 500 us at 20 Mbit/s, 2 ms at 5 Mbit/s
    // Set ahead of its time: the offer at kStart below comes after this call and still goes at the
    // old rate.
    shaper.setRate(kStart + milliseconds(10), 5e6);
    // Before the change, on an idle link: out after 500 us.
    EXPECT_EQ(shaper.offer(kStart, kBytes).deliverAt, kStart + microseconds(500));
    // From the change on: 2 ms each, back to back.
    EXPECT_EQ(shaper.offer(kStart + milliseconds(10), kBytes).deliverAt, kStart + milliseconds(12));
    EXPECT_EQ(shaper.offer(kStart + milliseconds(10), kBytes).deliverAt, kStart + milliseconds(14));
    EXPECT_EQ(shaper.direction().rateBitsPerSecond, 5e6);
    // And back: an idle link at 20 Mbit/s again.
    shaper.setRate(kStart + milliseconds(20), 20e6);
    // Offered 1 ms before the change, so it takes the full 2 ms at 5 Mbit/s although the change
    // falls in the middle of its sending.
    EXPECT_EQ(shaper.offer(kStart + milliseconds(19), kBytes).deliverAt, kStart + milliseconds(21));
    EXPECT_EQ(shaper.offer(kStart + milliseconds(30), kBytes).deliverAt,
              kStart + milliseconds(30) + microseconds(500));
}

TEST(LinkShaperTest, NamedLinksCarryTheirRateDelayAndQueue)
{
    const LinkProfile lte = makeProfile(*findLink("lte"));
    EXPECT_EQ(lte.up.rateBitsPerSecond, 20e6);
    EXPECT_EQ(lte.up.delay, milliseconds(25));
    EXPECT_EQ(lte.down.queueBytes, 500000u); // 200 ms at 20 Mbit/s
    // With equal seeds both directions would draw the same random sequence.
    EXPECT_NE(lte.up.seed, lte.down.seed);
    EXPECT_EQ(findLink("lte-clean")->lossRate, 0);
    EXPECT_FALSE(findLink("dialup"));
    double rate = 0;
    EXPECT_TRUE(parseRate("50mbit", rate));
    EXPECT_EQ(rate, 50e6);
    EXPECT_FALSE(parseRate("fast", rate));
}

} // namespace
} // namespace nalo::linkemu
