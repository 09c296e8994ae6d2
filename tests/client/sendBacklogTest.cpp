// The send backlog over the recording API table: pendingBytes counts what a
// channel send accepted until its SEND_COMPLETE (or the handle's close) gives
// it back, per channel name; a cap refuses what would pass it, with a log
// line and nothing sent; without a cap every send is queued as before.

#include <vector>

#include "clientFixture.h"

namespace clienttest {
namespace {

constexpr int kSendFlagNone = 0;

class SendBacklogTest : public ClientFixture {
protected:
    void SetUp() override
    {
        connectedClient();
        StdoutCapture out;
        ASSERT_TRUE(client->openStream("vid_"));
        vid = fake.lastStream();
        ASSERT_TRUE(client->openStream("imu_"));
        imu = fake.lastStream();
        fake.completeSends(vid); // the channel announcements
        fake.completeSends(imu);
    }

    bool send(size_t bytes, const char* channel)
    {
        StdoutCapture out;
        const std::vector<uint8_t> frame(bytes, 0x5a);
        return client->send(frame.data(), frame.size(), kSendFlagNone, channel);
    }

    HQUIC vid = nullptr;
    HQUIC imu = nullptr;
};

TEST_F(SendBacklogTest, PendingBytesFollowAcceptedAndCompletedSendsPerChannel)
{
    EXPECT_EQ(client->pendingBytes("vid_"), 0u);
    ASSERT_TRUE(send(1000, "vid_"));
    ASSERT_TRUE(send(500, "colr")); // carried on the video stream, counted as "colr"
    ASSERT_TRUE(send(24, "imu_"));
    EXPECT_EQ(client->pendingBytes("vid_"), 1000u);
    EXPECT_EQ(client->pendingBytes("colr"), 500u);
    EXPECT_EQ(client->pendingBytes("imu_"), 24u);
    EXPECT_EQ(client->pendingBytes("dpth"), 0u);
    EXPECT_EQ(client->getConnection()->pendingBytes("vid_"), 1000u);
    fake.completeSends(vid);
    EXPECT_EQ(client->pendingBytes("vid_"), 0u);
    EXPECT_EQ(client->pendingBytes("colr"), 0u);
    EXPECT_EQ(client->pendingBytes("imu_"), 24u);
    fake.completeSends(imu, /*canceled=*/true); // a canceled send is given back too
    EXPECT_EQ(client->pendingBytes("imu_"), 0u);
}

TEST_F(SendBacklogTest, RefusedAndOrphanedSendsAreNotCounted)
{
    fake.setStatus("StreamSend", QUIC_STATUS_ABORTED);
    EXPECT_FALSE(send(700, "vid_"));
    EXPECT_EQ(client->pendingBytes("vid_"), 0u);
    fake.setStatus("StreamSend", QUIC_STATUS_PENDING);
    ASSERT_TRUE(send(700, "vid_"));
    EXPECT_EQ(client->pendingBytes("vid_"), 700u);
    // The connection's close gives back what the transport never completed.
    fake.completeSendsOnClose = false;
    client->closeConnections();
    EXPECT_EQ(client->pendingBytes("vid_"), 0u);
}

TEST_F(SendBacklogTest, CapRefusesWhatWouldPassItAndLogsWhy)
{
    client->setSendBacklogCap("vid_", 2500);
    ASSERT_TRUE(send(1000, "vid_"));
    ASSERT_TRUE(send(1500, "vid_")); // exactly at the cap
    const size_t sendsBefore = fake.callsOf("StreamSend").size();
    logs.clear();
    EXPECT_FALSE(send(1, "vid_"));
    EXPECT_EQ(fake.callsOf("StreamSend").size(), sendsBefore); // nothing queued
    EXPECT_EQ(client->pendingBytes("vid_"), 2500u);
    const std::string refusal =
        withAddress(client->getConnection(),
                    "send refused: vid_ has 2500 bytes pending, 1 more would pass its cap of 2500");
    EXPECT_EQ(logs.count("NaloQuicConnection", refusal), 1u);
    // Other channels have no cap.
    EXPECT_TRUE(send(100000, "imu_"));
    // Once the backlog drains a frame larger than the cap still goes out alone.
    fake.completeSends(vid);
    ASSERT_TRUE(send(4000, "vid_"));
    EXPECT_FALSE(send(1, "vid_"));
    fake.completeSends(vid);
    EXPECT_EQ(client->pendingBytes("vid_"), 0u);
    // Removing the cap queues everything again.
    client->setSendBacklogCap("vid_", 0);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(send(4000, "vid_"));
    }
    EXPECT_EQ(client->pendingBytes("vid_"), 40000u);
}

TEST_F(SendBacklogTest, WithoutACapTheSendPathIsUnchanged)
{
    logs.clear();
    StdoutCapture out;
    const std::vector<uint8_t> frame(64, 1);
    ASSERT_TRUE(client->send(frame.data(), frame.size(), kSendFlagNone, "vid_"));
    EXPECT_EQ(out.take(), "*");
    const std::vector<std::string> streamLines = logs.of("QuicStream");
    ASSERT_EQ(streamLines.size(), 2u);
    EXPECT_EQ(streamLines[1].substr(streamLines[1].size() - 1), "$");
    for (const LogLine& line : logs.all()) {
        EXPECT_EQ(line.line.find("refused"), std::string::npos) << line.line;
    }
}

} // namespace
} // namespace clienttest
