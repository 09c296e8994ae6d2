// The client survives losing its server: a reconnect replaces the connection
// cleanly, and after a server close, an idle timeout or a server crash the
// lost connection's calls report false and a later connect works.
#include "tests/client_e2e/e2eSupport.h"
#include "tests/support/peerProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace nalo::client_e2e {
namespace {

constexpr int kSendFlagNone = 0;
constexpr int kSendFlagFin = 4;
// Short enough that the idle and crash tests take a second or two, long
// enough that a stall of a loaded sanitizer run never trips it early.
constexpr uint32_t kShortIdleTimeoutMs = 1000;
// A crashed peer is noticed by the idle timeout at the latest; this bounds
// that wait with room for the sanitizer builds.
constexpr std::chrono::milliseconds kLossNoticedTimeout{15000};
constexpr std::chrono::seconds kServerProcessStartTimeout{10};
constexpr std::chrono::seconds kServerProcessExitTimeout{5};

// Opens "vid_" and checks that a frame comes back whole through receiver.
::testing::AssertionResult videoRoundTrip(NaloQuicClient& client, Receiver& receiver,
                                          size_t frameBytes = 32 * 1024)
{
    if (!client.openStream("vid_")) return ::testing::AssertionFailure() << "openStream(\"vid_\") failed";
    const size_t before = receiver.byteCount();
    const std::vector<uint8_t> frame = patternBytes(before, frameBytes);
    if (!client.send(frame.data(), frame.size(), kSendFlagNone, "vid_")) {
        return ::testing::AssertionFailure() << "the frame was refused";
    }
    if (!receiver.waitForBytes(before + frame.size())) {
        return ::testing::AssertionFailure()
               << "echoed " << receiver.byteCount() - before << " of " << frame.size();
    }
    const std::vector<uint8_t> all = receiver.bytes();
    if (!std::equal(frame.begin(), frame.end(), all.begin() + static_cast<std::ptrdiff_t>(before))) {
        return ::testing::AssertionFailure() << "the echo differs from the frame";
    }
    return ::testing::AssertionSuccess();
}

class ServerLossTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        client_ = makeClient(Role::Player);
        ASSERT_NE(client_, nullptr);
        client_->registerCallback("vid_", Receiver::callbackOf(video_));
    }

    // Once the lost connection has closed itself, every call on it reports
    // false and nothing crashes; then a connect to a fresh server works.
    void expectUsableAfterLoss()
    {
        quicclient::client::NaloQuicConnection* lost = client_->getConnection();
        ASSERT_NE(lost, nullptr);
        ASSERT_TRUE(waitUntil([lost] { return lost->isHandleClosed(); }, kLossNoticedTimeout))
            << "the client did not notice the lost server";
        EXPECT_FALSE(client_->isConnected());
        std::vector<uint8_t> frame = patternBytes(0, 1000);
        EXPECT_FALSE(client_->send(frame.data(), frame.size(), kSendFlagNone, "vid_"));
        EXPECT_FALSE(client_->send(frame.data(), frame.size(), kSendFlagFin));
        EXPECT_FALSE(client_->openStream("imu_"));
        client_->closeStream("vid_");

        auto fresh = startMediaServer();
        ASSERT_NE(fresh, nullptr);
        ASSERT_TRUE(connectAndWait(*client_, fresh->port()));
        EXPECT_NE(client_->getConnection(), lost);
        EXPECT_TRUE(videoRoundTrip(*client_, *video_));
        client_.reset();
    }

    std::shared_ptr<Receiver> video_ = std::make_shared<Receiver>();
    std::unique_ptr<NaloQuicClient> client_;
};

TEST_F(ServerLossTest, ReconnectReplacesPendingAndEstablishedConnections)
{
    auto server = startMediaServer();
    ASSERT_NE(server, nullptr);
    // Replace a connection whose handshake may still be under way ...
    ASSERT_TRUE(client_->connect("127.0.0.1", server->port()));
    ASSERT_TRUE(connectAndWait(*client_, server->port()));
    ASSERT_TRUE(videoRoundTrip(*client_, *video_));
    // ... and one that is established with a channel open.
    quicclient::client::NaloQuicConnection* established = client_->getConnection();
    ASSERT_TRUE(connectAndWait(*client_, server->port()));
    EXPECT_NE(client_->getConnection(), established);
    EXPECT_TRUE(videoRoundTrip(*client_, *video_, 256 * 1024));
    // The replaced connections were shut down, not left to time out.
    EXPECT_TRUE(waitUntil([&server] { return server->connectionCount() == 1; }, kEchoTimeout))
        << "the server still holds " << server->connectionCount() << " connections";
    client_.reset();
    EXPECT_TRUE(waitUntil([&server] { return server->connectionCount() == 0; }, kEchoTimeout));
}

TEST_F(ServerLossTest, ServerCloseLeavesClientUsable)
{
    auto server = startMediaServer();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(connectAndWait(*client_, server->port()));
    ASSERT_TRUE(videoRoundTrip(*client_, *video_));
    server->stop(); // closes every connection gracefully
    expectUsableAfterLoss();
}

TEST_F(ServerLossTest, IdleTimeoutLeavesClientUsable)
{
    auto server = startMediaServer(kShortIdleTimeoutMs);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(connectAndWait(*client_, server->port()));
    ASSERT_TRUE(videoRoundTrip(*client_, *video_));
    // Nothing is sent from here on: the connection idles out.
    expectUsableAfterLoss();
}

TEST_F(ServerLossTest, ServerCrashLeavesClientUsable)
{
    const certgen::CertificateSet& certs = testCertificates();
    certgen::TempDirectory logDirectory("nalo-client-e2e-crash");
    nalo::testsupport::PeerProcess process(NALO_MEDIA_SERVER_PROGRAM,
                                           {"--port", "0", "--cert", certs.certFile, "--key", certs.keyFile,
                                            "--idle-timeout", std::to_string(kShortIdleTimeoutMs)},
                                           logDirectory.file("media-server.log"));
    const uint16_t port = process.waitUdpPort(kServerProcessStartTimeout);
    ASSERT_NE(port, 0) << process.log();
    ASSERT_TRUE(connectAndWait(*client_, port)) << process.log();
    ASSERT_TRUE(videoRoundTrip(*client_, *video_)) << process.log();

    ASSERT_EQ(::kill(process.pid(), SIGKILL), 0);
    ASSERT_TRUE(process.waitExit(kServerProcessExitTimeout).has_value());
    // Sends into the void before the loss is noticed are queued or refused,
    // never fatal.
    const std::vector<uint8_t> frame = patternBytes(0, 64 * 1024);
    (void)client_->send(frame.data(), frame.size(), kSendFlagNone, "vid_");
    expectUsableAfterLoss();
}

} // namespace
} // namespace nalo::client_e2e
