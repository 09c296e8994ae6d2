// Frames that expire, over the real transport through the link emulator set
// to a link far slower than the burst of frames offered: frames that could
// not begin to leave within their age expire (counted, told to the
// callback, completed so the backlog drains), and what the media server
// echoes is exactly the other frames, each whole and byte-exact, in order.
#include "tests/client_e2e/slowLinkFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace nalo::client_e2e {
namespace {

using quicclient::client::ChannelStats;
using quicclient::client::ExpiredFrameCounts;
using quicclient::client::Refusal;

constexpr size_t kFrameBytes = 32 * 1024;
// 2 MiB offered at once: about four seconds through the link, so most
// frames are still queued when their age runs out.
constexpr uint32_t kFrames = 64;
// Long enough for the first frames to begin even on an emulated machine.
constexpr uint32_t kMaxAgeMs = 500;
constexpr double kLinkBitsPerSecond = 512 * 1024 * 8;
constexpr double kLinkRttMs = 10;
constexpr double kLinkQueueMs = 500;
constexpr std::chrono::milliseconds kDrainTimeout{60000};

// Frame `index`: its index in the first four bytes, then a pattern keyed to it.
std::vector<uint8_t> frameBytes(uint32_t index)
{
    std::vector<uint8_t> frame = patternBytes(uint64_t(index) * kFrameBytes, kFrameBytes, 3);
    std::memcpy(frame.data(), &index, sizeof index);
    return frame;
}

class FrameExpiryTest : public SlowLinkVideoTest {
protected:
    void SetUp() override { connectThrough(slowLinkProfile(kLinkBitsPerSecond, kLinkRttMs, kLinkQueueMs)); }
    void beforeConnect() override
    {
        client_->setFrameExpiredCallback("vid_", [this](const std::string& channel, uint64_t bytes) {
            std::lock_guard<std::mutex> lock(mutex_);
            told_.emplace_back(channel, bytes);
        });
    }

    std::vector<std::pair<std::string, uint64_t>> told()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return told_;
    }

    std::mutex mutex_;
    std::vector<std::pair<std::string, uint64_t>> told_;
};

TEST_F(FrameExpiryTest, LateFramesExpireWholeAndTheRestArriveByteExact)
{
    for (uint32_t i = 0; i < kFrames; ++i) {
        const std::vector<uint8_t> frame = frameBytes(i);
        ASSERT_TRUE(client_->sendFrame("vid_", frame.data(), frame.size(), kMaxAgeMs)) << "frame " << i;
    }
    // Every frame completes: delivered and acknowledged, or expired.
    ASSERT_TRUE(waitUntil([&] { return client_->pendingBytes("vid_") == 0; }, kDrainTimeout))
        << client_->pendingBytes("vid_") << " bytes still pending";

    const ExpiredFrameCounts expired = client_->expiredFrames("vid_");
    EXPECT_GT(expired.framesExpired, 0u) << "the link cannot carry the burst within the age";
    EXPECT_LT(expired.framesExpired, kFrames) << "the first frames begin to leave at once";
    EXPECT_EQ(expired.bytesExpired, expired.framesExpired * kFrameBytes);
    // The channel's statistics carry the same counts.
    const ChannelStats stats = client_->channelStats("vid_");
    EXPECT_EQ(stats.framesExpired, expired.framesExpired);
    EXPECT_EQ(stats.bytesExpired, expired.bytesExpired);
    const auto calls = told();
    EXPECT_EQ(calls.size(), expired.framesExpired);
    for (const auto& call : calls) {
        EXPECT_EQ(call.first, "vid_");
        EXPECT_EQ(call.second, kFrameBytes);
    }

    const size_t deliveredBytes = (kFrames - expired.framesExpired) * kFrameBytes;
    ASSERT_TRUE(echo_->waitForBytes(deliveredBytes, kDrainTimeout))
        << "echoed " << echo_->byteCount() << " of " << deliveredBytes;
    const std::vector<uint8_t> echoed = echo_->bytes();
    ASSERT_EQ(echoed.size(), deliveredBytes) << "more came back than the frames not expired";
    // Whole frames, byte-exact, in increasing order: none cut, none twice.
    int64_t previous = -1;
    for (size_t at = 0; at < echoed.size(); at += kFrameBytes) {
        uint32_t index = 0;
        std::memcpy(&index, echoed.data() + at, sizeof index);
        ASSERT_LT(index, kFrames) << "at byte " << at;
        ASSERT_GT(int64_t(index), previous) << "at byte " << at;
        const std::vector<uint8_t> frame = frameBytes(index);
        ASSERT_TRUE(std::equal(frame.begin(), frame.end(), echoed.begin() + std::ptrdiff_t(at)))
            << "frame " << index << " differs";
        previous = index;
    }
    std::fprintf(stderr, "frame-expiry-report: %llu of %u frames expired after %u ms\n",
                 static_cast<unsigned long long>(expired.framesExpired), kFrames, kMaxAgeMs);

    // The channel is as usable as before: a plain send follows the frames.
    const std::vector<uint8_t> after = patternBytes(0, 1000, 9);
    ASSERT_TRUE(client_->send(after.data(), after.size(), 0, "vid_"));
    ASSERT_TRUE(echo_->waitForBytes(deliveredBytes + after.size(), kDrainTimeout));
    const std::vector<uint8_t> all = echo_->bytes();
    EXPECT_TRUE(std::equal(after.begin(), after.end(), all.begin() + std::ptrdiff_t(deliveredBytes)));
}

TEST_F(FrameExpiryTest, AnAgeOutsideTheRangeIsRefusedAndSendsNothing)
{
    const std::vector<uint8_t> frame = frameBytes(0);
    for (uint32_t age : {0u, quicclient::client::FrameExpiry::MAX_FRAME_AGE_MS + 1}) {
        const auto result = client_->trySendFrame("vid_", frame.data(), frame.size(), age);
        EXPECT_EQ(result.refusal, Refusal::TransportRefused) << "age " << age;
        EXPECT_EQ(result.status, QUIC_STATUS_INVALID_PARAMETER) << "age " << age;
    }
    EXPECT_EQ(client_->pendingBytes("vid_"), 0u);
    // A frame within its age goes out like a send.
    ASSERT_TRUE(client_->sendFrame("vid_", frame.data(), frame.size(), kMaxAgeMs * 50));
    ASSERT_TRUE(echo_->waitForBytes(frame.size(), kDrainTimeout));
    EXPECT_TRUE(echo_->bytes() == frame);
    EXPECT_EQ(client_->expiredFrames("vid_").framesExpired, 0u);
    EXPECT_EQ(client_->channelStats("vid_").framesExpired, 0u);
    EXPECT_EQ(client_->channelStats("vid_").bytesExpired, 0u);
}

} // namespace
} // namespace nalo::client_e2e
