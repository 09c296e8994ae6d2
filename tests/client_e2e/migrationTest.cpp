// Moving networks over the real transport against the media server: a
// client moved to another local address (127.0.0.2) or to a new port in the
// middle of streaming keeps "vid_" and "imu_" byte for byte on the same
// connection, with no reconnect; a move the library cannot make is refused
// with false and the connection goes on.
#include "tests/client_e2e/e2eSupport.h"

#include <gtest/gtest.h>

namespace nalo::client_e2e {
namespace {

using quicclient::client::ConnectionState;

constexpr int kSendFlagNone = 0;
constexpr size_t kFrameBytes = 64 * 1024;
constexpr size_t kFramesPerHalf = 16;
constexpr uint32_t kSamplesPerFrame = 4;

// Streams "vid_" frames and "imu_" samples and keeps what it sent of each.
class TwoChannelStreamer {
public:
    explicit TwoChannelStreamer(NaloQuicClient& client) : client_(client) {}

    ::testing::AssertionResult sendHalf()
    {
        for (size_t f = 0; f < kFramesPerHalf; ++f) {
            const std::vector<uint8_t> frame = patternBytes(video.size(), kFrameBytes);
            if (!client_.send(frame.data(), frame.size(), kSendFlagNone, "vid_"))
                return ::testing::AssertionFailure() << "vid_ frame refused";
            video.insert(video.end(), frame.begin(), frame.end());
            for (uint32_t s = 0; s < kSamplesPerFrame; ++s) {
                const std::vector<uint8_t> sample = imuSample(sequence_++);
                if (!client_.send(sample.data(), sample.size(), kSendFlagNone, "imu_"))
                    return ::testing::AssertionFailure() << "imu_ sample refused";
                imu.insert(imu.end(), sample.begin(), sample.end());
            }
        }
        return ::testing::AssertionSuccess();
    }

    std::vector<uint8_t> video, imu;

private:
    NaloQuicClient& client_;
    uint32_t sequence_ = 0;
};

// Both channels open on a connected client whose state changes are recorded.
class ClientMigration : public EchoClientTest {
protected:
    void beforeConnect() override
    {
        client_->setStateCallback(
            [this](ConnectionState state, const quicclient::client::ConnectionFailure&) {
                std::lock_guard<std::mutex> lock(statesMutex_);
                states_.push_back(state);
            });
    }

    void SetUp() override
    {
        EchoClientTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(client_->openStream("vid_"));
        ASSERT_TRUE(client_->openStream("imu_"));
    }

    std::vector<ConnectionState> states()
    {
        std::lock_guard<std::mutex> lock(statesMutex_);
        return states_;
    }

    // The first half streamed and echoed, so the connection is well
    // established (handshake confirmed, the server's spare ids received).
    void streamFirstHalf(TwoChannelStreamer& streamer)
    {
        ASSERT_TRUE(streamer.sendHalf());
        ASSERT_TRUE(video_->waitForBytes(streamer.video.size()));
        ASSERT_TRUE(imu_->waitForBytes(streamer.imu.size()));
    }

    void streamSecondHalfAndCheck(TwoChannelStreamer& streamer)
    {
        ASSERT_TRUE(streamer.sendHalf());
        ASSERT_TRUE(video_->waitForBytes(streamer.video.size()))
            << "echoed " << video_->byteCount() << " of " << streamer.video.size();
        ASSERT_TRUE(imu_->waitForBytes(streamer.imu.size()));
        EXPECT_TRUE(video_->bytes() == streamer.video) << "the vid_ echo differs from what was sent";
        EXPECT_TRUE(imu_->bytes() == streamer.imu) << "the imu_ echo differs from what was sent";
        EXPECT_EQ(serverBytes(*server_, "vid_").in, streamer.video.size());
        EXPECT_EQ(serverBytes(*server_, "imu_").in, streamer.imu.size());
    }

    std::mutex statesMutex_;
    std::vector<ConnectionState> states_;
};

struct MoveCase {
    const char* name;
    std::function<bool(NaloQuicClient&)> move;
    const char* expectedPrefix; // of the local address after the move
};

class ClientMoves : public ClientMigration, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(ClientMoves, MidStreamKeepsBothChannelsByteExactWithoutAReconnect)
{
    TwoChannelStreamer streamer(*client_);
    streamFirstHalf(streamer);
    if (HasFatalFailure()) return;
    const std::string before = client_->getConnection()->localAddress();
    ASSERT_EQ(before.rfind("127.0.0.1:", 0), 0u) << before;

    ASSERT_TRUE(GetParam().move(*client_));
    const std::string after = client_->getConnection()->localAddress();
    EXPECT_EQ(after.rfind(GetParam().expectedPrefix, 0), 0u) << after;
    EXPECT_NE(after, before);

    streamSecondHalfAndCheck(streamer);
    // The same connection all along: one connect, never failed, nothing
    // reconnected.
    EXPECT_EQ(client_->connectionState(), ConnectionState::Connected);
    EXPECT_EQ(states(),
              (std::vector<ConnectionState>{ConnectionState::Connecting, ConnectionState::Connected}));
    EXPECT_EQ(client_->getConnection()->migrationCount(), 1u);
    EXPECT_EQ(client_->getConnection()->localAddress(), after);
}

INSTANTIATE_TEST_SUITE_P(
    Migration, ClientMoves,
    ::testing::Values(MoveCase{"RebindToAnotherAddress",
                               [](NaloQuicClient& c) { return c.rebind("127.0.0.2"); }, "127.0.0.2:"},
                      MoveCase{"MigrateToANewPort", [](NaloQuicClient& c) { return c.migrate(); },
                               "127.0.0.1:"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientMigration, MovesTheLibraryCannotMakeAreRefusedAndTheConnectionGoesOn)
{
    TwoChannelStreamer streamer(*client_);
    streamFirstHalf(streamer);
    if (HasFatalFailure()) return;
    const std::string current = client_->getConnection()->localAddress();
    EXPECT_FALSE(client_->rebind("")) << "empty";
    EXPECT_FALSE(client_->rebind("media.example")) << "a name, not an address";
    EXPECT_FALSE(client_->rebind("127.0.0.2:70000")) << "port out of range";
    EXPECT_FALSE(client_->rebind(current)) << "the address and port in use";
    EXPECT_FALSE(client_->rebind("192.0.2.1")) << "an address this machine does not have";
    EXPECT_FALSE(client_->rebind("::1")) << "the other address family";
    EXPECT_EQ(client_->getConnection()->migrationCount(), 0u);
    EXPECT_EQ(client_->getConnection()->localAddress(), current);
    streamSecondHalfAndCheck(streamer);
}

TEST(ClientMigrationUnconnected, RebindAndMigrateBeforeConnectAreRefused)
{
    std::unique_ptr<NaloQuicClient> client = makeClient(Role::Player);
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(client->rebind("127.0.0.2"));
    EXPECT_FALSE(client->migrate());
}

} // namespace
} // namespace nalo::client_e2e
