// Link and channel statistics over the real transport: zeros before a
// connection, counters that move with traffic and agree with what the
// transport itself reports, a channel's send record (sent, acknowledged,
// refused, completion times), and the bandwidth estimate of a bulk transfer
// through the link emulator close to the link's rate.
#include "tests/client_e2e/e2eSupport.h"
#include "tests/support/quic/quicHarness.h"
#include "tools/linkemu/linkProfiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

namespace nalo::client_e2e {
namespace {

using quicclient::client::ChannelStats;
using quicclient::client::LinkStats;

constexpr int kSendFlagNone = 0;
constexpr size_t kFrameBytes = 16 * 1024;

void expectAllZero(const LinkStats& s)
{
    EXPECT_EQ(s.rttUs, 0u);
    EXPECT_EQ(s.minRttUs, 0u);
    EXPECT_EQ(s.rttVarianceUs, 0u);
    EXPECT_EQ(s.bandwidthEstimateBitsPerSecond, 0u);
    EXPECT_EQ(s.congestionWindowBytes, 0u);
    EXPECT_EQ(s.bytesInFlight, 0u);
    EXPECT_EQ(s.packetsSent, 0u);
    EXPECT_EQ(s.packetsLost, 0u);
    EXPECT_EQ(s.bytesSent, 0u);
    EXPECT_EQ(s.bytesReceived, 0u);
    EXPECT_EQ(s.pathMtu, 0u);
}

TEST(LinkStats, ZerosBeforeAConnection)
{
    auto client = makeClient(Role::Player);
    ASSERT_NE(client, nullptr);
    expectAllZero(client->linkStats());
    const ChannelStats none = client->channelStats("vid_");
    EXPECT_EQ(none.sends, 0u);
    EXPECT_EQ(none.completionSamples, 0u);
    EXPECT_EQ(client->channelStats(nullptr).bytesSent, 0u);
}

class StatsUnderTraffic : public EchoClientTest {};

TEST_F(StatsUnderTraffic, LinkAndChannelStatsMoveWithTheSends)
{
    ASSERT_TRUE(client_->openStream("vid_"));
    const LinkStats before = client_->linkStats();
    EXPECT_GT(before.rttUs, 0u);
    EXPECT_GT(before.pathMtu, 0u);
    EXPECT_GT(before.congestionWindowBytes, 0u);

    constexpr size_t kFrames = 64;
    for (size_t i = 0; i < kFrames; ++i) {
        const std::vector<uint8_t> frame = patternBytes(i * kFrameBytes, kFrameBytes);
        ASSERT_TRUE(client_->send(frame.data(), frame.size(), kSendFlagNone, "vid_"));
    }
    ASSERT_TRUE(video_->waitForBytes(kFrames * kFrameBytes));
    // The echo is back; the acknowledgements of our sends may trail it.
    ASSERT_TRUE(waitUntil([&] { return client_->channelStats("vid_").bytesAcked == kFrames * kFrameBytes; },
                          kEchoTimeout))
        << client_->channelStats("vid_").bytesAcked;

    const ChannelStats channel = client_->channelStats("vid_");
    EXPECT_EQ(channel.sends, kFrames);
    EXPECT_EQ(channel.sendsRefused, 0u);
    EXPECT_EQ(channel.bytesSent, kFrames * kFrameBytes);
    EXPECT_EQ(channel.pendingBytes, 0u);
    EXPECT_EQ(channel.completionSamples, kFrames);
    EXPECT_GT(channel.completionP99Us, 0u);
    EXPECT_LE(channel.completionP50Us, channel.completionP99Us);
    EXPECT_EQ(client_->channelStats("imu_").sends, 0u); // per channel

    const LinkStats after = client_->linkStats();
    EXPECT_GT(after.packetsSent, before.packetsSent);
    // Every channel byte left in some packet, and came back in some.
    EXPECT_GE(after.bytesSent - before.bytesSent, kFrames * kFrameBytes);
    EXPECT_GE(after.bytesReceived - before.bytesReceived, kFrames * kFrameBytes);
    EXPECT_GT(after.bandwidthEstimateBitsPerSecond, 0u);
    EXPECT_LE(after.minRttUs, after.rttUs);
}

TEST_F(StatsUnderTraffic, RefusedSendsAreCountedAndNotSent)
{
    ASSERT_TRUE(client_->openStream("vid_"));
    client_->setSendBacklogCap("vid_", kFrameBytes);
    size_t accepted = 0, refused = 0;
    for (int i = 0; i < 64; ++i) {
        const std::vector<uint8_t> frame = patternBytes(accepted * kFrameBytes, kFrameBytes);
        if (client_->send(frame.data(), frame.size(), kSendFlagNone, "vid_")) {
            ++accepted;
        } else {
            ++refused;
        }
    }
    ASSERT_GT(refused, 0u) << "a one-frame cap refuses a burst";
    const ChannelStats s = client_->channelStats("vid_");
    EXPECT_EQ(s.sends, accepted);
    EXPECT_EQ(s.sendsRefused, refused);
    EXPECT_EQ(s.bytesSent, accepted * kFrameBytes);
    // A channel that is not open refuses too, and says so.
    const std::vector<uint8_t> frame = patternBytes(0, kFrameBytes);
    client_->closeStream("vid_");
    EXPECT_FALSE(client_->send(frame.data(), frame.size(), kSendFlagNone, "vid_"));
    EXPECT_EQ(client_->channelStats("vid_").sendsRefused, refused + 1);
    EXPECT_EQ(client_->channelStats("vid_").sends, accepted);
}

// The facade reads what the transport reports: with no packet moving across
// the read, every field is the transport's own statistic.
TEST(LinkStats, AgreeWithTheTransportsOwnStatistics)
{
    testsupport::Harness h;
    testsupport::ServerOptions server;
    server.behaviour.peerStreams.echo = true;
    const uint16_t port = h.startServer(server);
    testsupport::TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));
    testsupport::TestStream* stream = client->openStream();
    ASSERT_TRUE(QUIC_SUCCEEDED(stream->start()));
    ASSERT_EQ(stream->send(testsupport::patternBytes(256 * 1024, 1), QUIC_SEND_FLAG_FIN),
              QUIC_STATUS_PENDING);
    ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE));

    auto transportStats = [&] {
        QUIC_STATISTICS_V2 v2{};
        uint32_t length = sizeof v2;
        EXPECT_EQ(testsupport::api()->GetParam(client->handle(), QUIC_PARAM_CONN_STATISTICS_V2, &length, &v2),
                  QUIC_STATUS_SUCCESS);
        return v2;
    };
    QUIC_STATISTICS_V2 first{}, last{};
    LinkStats read;
    // The link goes quiet after the transfer (the last acknowledgements may
    // still be on their way): read until no packet moved across the read,
    // so the smoothed values are comparable too.
    ASSERT_TRUE(waitUntil(
        [&] {
            first = transportStats();
            read = quicclient::client::readLinkStats(testsupport::api(), client->handle());
            last = transportStats();
            return first.SendTotalPackets == last.SendTotalPackets &&
                   first.RecvTotalPackets == last.RecvTotalPackets;
        },
        kConnectTimeout));
    EXPECT_EQ(read.packetsSent, last.SendTotalPackets);
    EXPECT_EQ(read.bytesSent, last.SendTotalBytes);
    EXPECT_EQ(read.bytesReceived, last.RecvTotalBytes);
    EXPECT_EQ(read.packetsLost, last.SendSuspectedLostPackets);
    EXPECT_EQ(read.pathMtu, last.SendPathMtu);
    EXPECT_GT(read.rttUs, 0u);
    EXPECT_GE(read.bytesSent, 256u * 1024);
    EXPECT_EQ(read.rttUs, last.Rtt);
    EXPECT_EQ(read.minRttUs, last.MinRtt);
    EXPECT_EQ(read.rttVarianceUs, last.RttVariance);
    EXPECT_EQ(read.congestionWindowBytes, last.SendCongestionWindow);
}

// The estimate follows the link: a bulk transfer through a 20 Mbit/s link
// brings it within 20% of that rate. Awaited, not timed: the transfer goes
// on until the estimate has stayed in range for several samples in a row,
// up to a generous bound.
TEST(LinkStats, BandwidthEstimateOfABulkTransferMatchesTheLinkRate)
{
    constexpr double kLinkBitsPerSecond = 20e6;
    constexpr double kTolerance = 0.2;
    constexpr int kInRangeSamplesInARow = 8;
    constexpr uint64_t kBacklogBytes = 512 * 1024; // keeps the link busy without a long queue here
    constexpr size_t kBulkFrameBytes = 64 * 1024;
    constexpr std::chrono::seconds kBound{60};

    auto server = startMediaServer();
    ASSERT_NE(server, nullptr);
    linkemu::LinkShape shape;
    shape.rateBitsPerSecond = kLinkBitsPerSecond;
    shape.rttMs = 20;
    shape.queueMs = 50;
    linkemu::LinkEmulator link(server->port(), linkemu::makeProfile(shape));
    auto client = makeClient(Role::Player);
    ASSERT_NE(client, nullptr);
    auto echoed = std::make_shared<std::atomic<uint64_t>>(0);
    client->registerCallback("vid_",
                             [echoed](unsigned char*, unsigned long length) { echoed->fetch_add(length); });
    ASSERT_TRUE(client->connect("127.0.0.1", link.port()));
    ASSERT_TRUE(client->waitConnected(uint32_t(kConnectTimeout.count()))) << client->lastFailure().reason;
    ASSERT_TRUE(client->openStream("vid_"));
    client->setSendBacklogCap("vid_", kBacklogBytes);

    const std::vector<uint8_t> frame = patternBytes(0, kBulkFrameBytes);
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    int inRange = 0;
    uint64_t lastEstimate = 0;
    uint64_t lastAcked = 0;
    while (inRange < kInRangeSamplesInARow && std::chrono::steady_clock::now() < deadline) {
        if (!client->send(frame.data(), frame.size(), kSendFlagNone, "vid_")) {
            // The cap: wait for room, as an encoder would for its next frame.
            ASSERT_TRUE(
                waitUntil([&] { return client->pendingBytes("vid_") + kBulkFrameBytes <= kBacklogBytes; },
                          kEchoTimeout));
            continue;
        }
        // One sample per 256 KiB acknowledged (about 100 ms of the link).
        const uint64_t acked = client->channelStats("vid_").bytesAcked;
        if (acked < lastAcked + 256 * 1024) continue;
        lastAcked = acked;
        lastEstimate = client->linkStats().bandwidthEstimateBitsPerSecond;
        const double ratio = double(lastEstimate) / kLinkBitsPerSecond;
        inRange = ratio >= 1 - kTolerance && ratio <= 1 + kTolerance ? inRange + 1 : 0;
    }
    std::fprintf(stderr, "bandwidth-estimate: %.2f Mbit/s over a %.0f Mbit/s link (%.0f%%), %.1f MiB acked\n",
                 lastEstimate / 1e6, kLinkBitsPerSecond / 1e6, 100.0 * lastEstimate / kLinkBitsPerSecond,
                 lastAcked / 1048576.0);
    EXPECT_EQ(inRange, kInRangeSamplesInARow)
        << "last estimate " << lastEstimate << " bit/s against a link of " << kLinkBitsPerSecond;
}

} // namespace
} // namespace nalo::client_e2e
