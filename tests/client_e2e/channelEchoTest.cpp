// Data paths over the real transport against the media server's echo: the
// "vid_" and "imu_" channels bring every byte back in order to their own
// callbacks, and in VV mode a channel-less send that ends its stream gets the
// whole reply in one call of the test callback.
#include "tests/client_e2e/e2eSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace nalo::client_e2e {
namespace {

constexpr int kSendFlagNone = 0;
constexpr int kSendFlagFin = 4;

// A connected client with receivers registered for "vid_" and "imu_".
using ChannelEchoTest = EchoClientTest;

TEST_F(ChannelEchoTest, VideoFramesOfEverySizeComeBackInOrder)
{
    ASSERT_TRUE(client_->openStream("vid_"));
    // Sizes from one byte to several packets' worth to 1 MiB (many segments,
    // flow-control windows), with odd sizes so no boundary lines up.
    const size_t frameSizes[] = {1, 1200, 64 * 1024, 1024 * 1024, 70001, 3};
    std::vector<uint8_t> sent;
    for (size_t size : frameSizes) {
        const std::vector<uint8_t> frame = patternBytes(sent.size(), size);
        ASSERT_TRUE(client_->send(frame.data(), frame.size(), kSendFlagNone, "vid_")) << "frame of " << size;
        sent.insert(sent.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(video_->waitForBytes(sent.size()))
        << "echoed " << video_->byteCount() << " of " << sent.size();
    EXPECT_TRUE(video_->bytes() == sent) << "the echo differs from what was sent";
    EXPECT_EQ(imu_->callCount(), 0u);
    const std::vector<size_t> calls = video_->callSizes();
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](size_t n) { return n == 0; }))
        << "a receive delivered an empty call before the stream ended";
    EXPECT_EQ(serverBytes(*server_, "vid_").in, sent.size());
}

TEST_F(ChannelEchoTest, VideoAndImuTogetherEachGetTheirOwnBytesInOrder)
{
    ASSERT_TRUE(client_->openStream("vid_"));
    ASSERT_TRUE(client_->openStream("imu_"));
    constexpr size_t kFrames = 16;
    constexpr size_t kFrameBytes = 64 * 1024;
    constexpr uint32_t kSamplesPerFrame = 25;
    std::vector<uint8_t> videoSent, imuSent;
    uint32_t sequence = 0;
    for (size_t f = 0; f < kFrames; ++f) {
        const std::vector<uint8_t> frame = patternBytes(videoSent.size(), kFrameBytes);
        ASSERT_TRUE(client_->send(frame.data(), frame.size(), kSendFlagNone, "vid_"));
        videoSent.insert(videoSent.end(), frame.begin(), frame.end());
        for (uint32_t s = 0; s < kSamplesPerFrame; ++s) {
            const std::vector<uint8_t> sample = imuSample(sequence++);
            ASSERT_TRUE(client_->send(sample.data(), sample.size(), kSendFlagNone, "imu_"));
            imuSent.insert(imuSent.end(), sample.begin(), sample.end());
        }
    }
    ASSERT_TRUE(imu_->waitForBytes(imuSent.size()))
        << "imu_ echoed " << imu_->byteCount() << " of " << imuSent.size();
    ASSERT_TRUE(video_->waitForBytes(videoSent.size()))
        << "vid_ echoed " << video_->byteCount() << " of " << videoSent.size();
    EXPECT_TRUE(imu_->bytes() == imuSent) << "imu_ samples came back changed or out of order";
    EXPECT_TRUE(video_->bytes() == videoSent) << "vid_ frames came back changed or out of order";
    EXPECT_EQ(serverBytes(*server_, "imu_").in, imuSent.size());
    EXPECT_EQ(serverBytes(*server_, "vid_").in, videoSent.size());
}

TEST_F(ChannelEchoTest, ImuSampleComesBackBeforeTheNextIsSent)
{
    // Lock-step: each sample's echo is awaited before the next goes out, as a
    // latency-bound motion channel would be used.
    ASSERT_TRUE(client_->openStream("imu_"));
    constexpr uint32_t kSamples = 50;
    for (uint32_t sequence = 0; sequence < kSamples; ++sequence) {
        const std::vector<uint8_t> sample = imuSample(sequence);
        ASSERT_TRUE(client_->send(sample.data(), sample.size(), kSendFlagNone, "imu_"));
        ASSERT_TRUE(imu_->waitForBytes((sequence + 1) * kImuSampleBytes)) << "sample " << sequence;
    }
    std::vector<uint8_t> expected;
    for (uint32_t sequence = 0; sequence < kSamples; ++sequence) {
        const std::vector<uint8_t> sample = imuSample(sequence);
        expected.insert(expected.end(), sample.begin(), sample.end());
    }
    EXPECT_TRUE(imu_->bytes() == expected);
}

// Splits what a receiver got into its calls.
std::vector<std::vector<uint8_t>> callsOf(const Receiver& receiver)
{
    const std::vector<uint8_t> bytes = receiver.bytes();
    std::vector<std::vector<uint8_t>> calls;
    size_t at = 0;
    for (size_t size : receiver.callSizes()) {
        calls.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    return calls;
}

TEST(VVMode, ChannelLessSendWithFinDeliversEachWholeReplyOnce)
{
    auto server = startMediaServer();
    ASSERT_NE(server, nullptr);
    auto replies = std::make_shared<Receiver>();
    auto video = std::make_shared<Receiver>();
    auto client = makeClient(Role::Cg, /*vvMode=*/true);
    ASSERT_NE(client, nullptr);
    client->setTestCallback(Receiver::callbackOf(replies));
    client->registerCallback("vid_", Receiver::callbackOf(video));
    ASSERT_TRUE(connectAndWait(*client, server->port()));

    // Each send opens a stream of its own and ends it; the replies may come
    // back in either order, each in one piece. The sizes tell them apart; the
    // salt keeps their first bytes from reading as a channel name.
    std::vector<uint8_t> large = patternBytes(0, 1024 * 1024 + 77, 1);
    std::vector<uint8_t> small = patternBytes(0, 5000, 2);
    ASSERT_TRUE(client->send(large.data(), large.size(), kSendFlagFin));
    ASSERT_TRUE(client->send(small.data(), small.size(), kSendFlagFin));
    ASSERT_TRUE(replies->waitForCalls(2)) << "replies delivered: " << replies->callCount();
    ASSERT_TRUE(replies->waitForBytes(large.size() + small.size()));

    client.reset(); // no callback can run after this: the call count is final
    std::vector<std::vector<uint8_t>> calls = callsOf(*replies);
    ASSERT_EQ(calls.size(), 2u) << "each reply must arrive in exactly one call";
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
    EXPECT_TRUE(calls[0] == small) << "the small reply differs from what was sent";
    EXPECT_TRUE(calls[1] == large) << "the large reply differs from what was sent";
    EXPECT_EQ(video->callCount(), 0u) << "a per-send reply reached a channel callback";
    EXPECT_EQ(serverBytes(*server, "per-send").in, large.size() + small.size());
}

} // namespace
} // namespace nalo::client_e2e
