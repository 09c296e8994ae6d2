// The send backlog over the real transport, through the link emulator set to
// a slow loss-free link: pendingBytes rises with what a burst puts in flight and
// falls back to zero as the server acknowledges it; a cap makes sends return
// false once it is reached, and what was accepted still comes back whole and
// in order (the echo is compared byte for byte).
#include "tests/client_e2e/slowLinkFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace nalo::client_e2e {
namespace {

constexpr int kSendFlagNone = 0;
constexpr size_t kFrameBytes = 64 * 1024;
// Slow enough that a burst of frames stays in flight for a good while (about
// a second per 512 KiB each way), fast enough for a short test.
constexpr double kLinkBitsPerSecond = 512 * 1024 * 8;
constexpr double kLinkRttMs = 10;
constexpr double kLinkQueueMs = 500; // 256 KiB of queue at that rate
constexpr std::chrono::milliseconds kDrainTimeout{60000};

class SendBacklogTest : public SlowLinkVideoTest {
protected:
    void SetUp() override { connectThrough(slowLinkProfile(kLinkBitsPerSecond, kLinkRttMs, kLinkQueueMs)); }

    // Sends the next frame of the flow; true when the client accepted it.
    bool sendFrame()
    {
        const std::vector<uint8_t> frame = patternBytes(accepted_.size(), kFrameBytes);
        if (!client_->send(frame.data(), frame.size(), kSendFlagNone, "vid_")) return false;
        accepted_.insert(accepted_.end(), frame.begin(), frame.end());
        return true;
    }

    // Everything accepted came back, whole and in order.
    void expectEchoOfAccepted()
    {
        ASSERT_TRUE(echo_->waitForBytes(accepted_.size(), kDrainTimeout))
            << "echoed " << echo_->byteCount() << " of " << accepted_.size();
        EXPECT_EQ(echo_->byteCount(), accepted_.size());
        EXPECT_TRUE(echo_->bytes() == accepted_) << "the echo differs from what was accepted";
    }

    std::vector<uint8_t> accepted_;
};

TEST_F(SendBacklogTest, PendingBytesRiseWithABurstAndFallAsItIsAcknowledged)
{
    constexpr size_t kFrames = 16; // 1 MiB: about two seconds through the link
    EXPECT_EQ(client_->pendingBytes("vid_"), 0u);
    for (size_t i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(sendFrame()); // no cap: every frame is queued
    }
    const uint64_t total = kFrames * kFrameBytes;
    const uint64_t afterBurst = client_->pendingBytes("vid_");
    EXPECT_GT(afterBurst, total / 2) << "the burst should be mostly in flight";
    EXPECT_LE(afterBurst, total);

    // Falls as the link lets it through: never up, through values in
    // between, to zero.
    std::vector<uint64_t> samples{afterBurst};
    const auto drainStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil(
        [&] {
            samples.push_back(client_->pendingBytes("vid_"));
            return samples.back() == 0;
        },
        kDrainTimeout))
        << "still pending: " << samples.back();
    EXPECT_TRUE(std::is_sorted(samples.rbegin(), samples.rend())) << "pendingBytes went up without a send";
    const size_t between =
        std::count_if(samples.begin(), samples.end(), [&](uint64_t s) { return s > 0 && s < afterBurst; });
    EXPECT_GE(between, 3u) << "the backlog should drain gradually through the slow link";
    std::fprintf(
        stderr,
        "backlog-report: %llu of %llu bytes pending after the burst, drained in %lld ms (%zu samples)\n",
        static_cast<unsigned long long>(afterBurst), static_cast<unsigned long long>(total),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - drainStart)
                                   .count()),
        samples.size());
    expectEchoOfAccepted();
}

TEST_F(SendBacklogTest, CapRefusesFramesWithoutLosingOrCorruptingAcceptedOnes)
{
    constexpr uint64_t kCap = 4 * kFrameBytes;
    client_->setSendBacklogCap("vid_", kCap);
    size_t refused = 0;
    // Keep offering frames, as a video source would, dropping refused ones.
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (sendFrame()) {
            EXPECT_LE(client_->pendingBytes("vid_"), kCap);
        } else {
            ++refused;
        }
        if (attempt % 8 == 7) {
            // Let some drain, so accepted frames are spread over time.
            waitUntil([&] { return client_->pendingBytes("vid_") <= kCap / 2; }, kDrainTimeout);
        }
    }
    std::fprintf(stderr, "backlog-report: cap %llu bytes: %zu frames accepted, %zu refused\n",
                 static_cast<unsigned long long>(kCap), accepted_.size() / kFrameBytes, refused);
    EXPECT_GT(refused, 0u);
    EXPECT_GE(accepted_.size(), kCap);
    expectEchoOfAccepted();
    EXPECT_TRUE(waitUntil([&] { return client_->pendingBytes("vid_") == 0; }, kDrainTimeout));
}

} // namespace
} // namespace nalo::client_e2e
