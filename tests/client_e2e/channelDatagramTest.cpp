// A channel set to go as datagrams, against the media server: with a server
// that takes datagrams each send travels as one DATAGRAM frame and each echo
// reaches the callback whole; with one that does not, the channel keeps its
// stream and nothing is lost; a send longer than one packet carries is
// refused at the call; channels left alone keep their streams.
#include "tests/client_e2e/e2eSupport.h"
#include "tests/support/media/mediaServerOnCertificates.h"

#include <gtest/gtest.h>

#include <set>

namespace nalo::client_e2e {
namespace {

using quicclient::client::ChannelDelivery;
using quicclient::client::Refusal;

constexpr int kSendFlagNone = 0;
constexpr uint32_t kSamples = 20;
// Longer than any packet our transport sends carries.
constexpr size_t kLongerThanAnyPacket = 1500;

class ChannelDatagramTest : public ::testing::Test {
protected:
    void start(bool serverTakesDatagrams)
    {
        tools::MediaServerOptions options = testsupport::mediaServerOptions(&testCertificates());
        options.echoDatagrams = serverTakesDatagrams;
        std::string error;
        server_ = testsupport::startMediaServer(options, &error);
        ASSERT_NE(server_, nullptr) << error;
        client_ = makeClient(Role::Kinect);
        ASSERT_NE(client_, nullptr);
        client_->registerCallback("imu_", Receiver::callbackOf(imu_));
        client_->registerCallback("vid_", Receiver::callbackOf(video_));
        client_->setChannelDelivery("imu_", ChannelDelivery::Datagram);
        ASSERT_TRUE(connectAndWait(*client_, server_->port()));
        ASSERT_TRUE(client_->openStream("imu_"));
    }
    void TearDown() override { client_.reset(); }

    // Sends kSamples motion samples; what the callback must get back.
    std::multiset<std::vector<uint8_t>> sendSamples()
    {
        std::multiset<std::vector<uint8_t>> sent;
        for (uint32_t i = 0; i < kSamples; ++i) {
            const std::vector<uint8_t> sample = imuSample(i);
            EXPECT_TRUE(client_->send(sample.data(), sample.size(), kSendFlagNone, "imu_")) << "sample " << i;
            sent.insert(sample);
        }
        return sent;
    }

    std::shared_ptr<Receiver> imu_ = std::make_shared<Receiver>();
    std::shared_ptr<Receiver> video_ = std::make_shared<Receiver>();
    std::unique_ptr<tools::MediaServer> server_;
    std::unique_ptr<NaloQuicClient> client_; // declared last: destroyed first
};

TEST_F(ChannelDatagramTest, EachSampleTravelsAsOneDatagramAndComesBackWhole)
{
    start(true);
    EXPECT_EQ(client_->channelDelivery("imu_"), ChannelDelivery::Datagram);
    EXPECT_EQ(client_->channelDelivery("vid_"), ChannelDelivery::Stream);
    const std::multiset<std::vector<uint8_t>> sent = sendSamples();
    ASSERT_TRUE(imu_->waitForCalls(kSamples));
    // One callback per datagram, each exactly one sample without the name.
    std::multiset<std::vector<uint8_t>> echoed;
    const std::vector<uint8_t> all = imu_->bytes();
    ASSERT_EQ(all.size(), kSamples * kImuSampleBytes);
    for (size_t size : imu_->callSizes()) EXPECT_EQ(size, kImuSampleBytes);
    for (size_t at = 0; at < all.size(); at += kImuSampleBytes)
        echoed.insert(std::vector<uint8_t>(all.begin() + long(at), all.begin() + long(at + kImuSampleBytes)));
    EXPECT_EQ(echoed, sent);
    // The server counted them as datagrams: each with its 4-byte name, and
    // the stream carried nothing but the announcement.
    EXPECT_EQ(serverBytes(*server_, "imu_").in, kSamples * (kImuSampleBytes + 4));
    // Each send's final state gives its backlog share back.
    EXPECT_TRUE(waitUntil([&] { return client_->pendingBytes("imu_") == 0; }, kEchoTimeout));
}

TEST_F(ChannelDatagramTest, ServerWithoutDatagramsLeavesTheChannelOnItsStream)
{
    start(false);
    EXPECT_EQ(client_->channelDelivery("imu_"), ChannelDelivery::Stream);
    const std::multiset<std::vector<uint8_t>> sent = sendSamples();
    ASSERT_TRUE(imu_->waitForBytes(kSamples * kImuSampleBytes));
    const std::vector<uint8_t> all = imu_->bytes();
    std::vector<uint8_t> expected;
    for (uint32_t i = 0; i < kSamples; ++i) {
        const std::vector<uint8_t> sample = imuSample(i);
        expected.insert(expected.end(), sample.begin(), sample.end());
    }
    EXPECT_EQ(all, expected); // the stream keeps them in order too
    EXPECT_EQ(serverBytes(*server_, "imu_").in, kSamples * kImuSampleBytes);
}

TEST_F(ChannelDatagramTest, SendLongerThanOnePacketIsRefusedAndOthersStillGo)
{
    start(true);
    ASSERT_EQ(client_->channelDelivery("imu_"), ChannelDelivery::Datagram);
    const std::vector<uint8_t> tooLong(kLongerThanAnyPacket, 0x5a);
    const auto result = client_->trySend(tooLong.data(), tooLong.size(), kSendFlagNone, "imu_");
    EXPECT_EQ(result.refusal, Refusal::TooLarge);
    EXPECT_EQ(client_->pendingBytes("imu_"), 0u);
    // The refusal costs nothing else: the next sample goes, and a stream
    // channel next to it is untouched.
    const std::vector<uint8_t> sample = imuSample(7);
    ASSERT_TRUE(client_->send(sample.data(), sample.size(), kSendFlagNone, "imu_"));
    ASSERT_TRUE(imu_->waitForCalls(1));
    EXPECT_EQ(imu_->bytes(), sample);
    ASSERT_TRUE(client_->openStream("vid_"));
    const std::vector<uint8_t> frame = patternBytes(0, 4096);
    ASSERT_TRUE(client_->send(frame.data(), frame.size(), kSendFlagNone, "vid_"));
    ASSERT_TRUE(video_->waitForBytes(frame.size()));
    EXPECT_EQ(video_->bytes(), frame);
}

} // namespace
} // namespace nalo::client_e2e
