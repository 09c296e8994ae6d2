// Reconnect with a policy: a client whose server goes away comes back by
// itself on the saved ticket, reopens its channels and echoes again; a
// server that refuses is not pestered; a reconnect that cannot succeed ends
// in Failed with the reason; and while it reconnects nothing is sent.
#include "tests/client_e2e/e2eSupport.h"
#include "tests/support/clientStateWatcher.h"
#include "tests/support/peerProcess.h"
#include "tests/support/quic/quicHarness.h"
#include "tests/support/restartablePort.h"
#include "tools/linkemu/linkEmulator.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace nalo::client_e2e {
namespace {

using quicclient::client::ConnectionState;
using quicclient::client::ReconnectPolicy;
using testsupport::StateWatcher;

constexpr int kSendFlagNone = 0;
// The servers' idle timeout: a dead server or a dark link is noticed in
// about this long (both ends take the smaller of their idle timeouts).
constexpr uint32_t kShortIdleTimeoutMs = 1000;
// Bounds the wait for a loss to be noticed and for a reconnect to finish,
// with room for the sanitizer builds.
constexpr std::chrono::milliseconds kLossNoticedTimeout{15000};
constexpr std::chrono::milliseconds kReconnectTimeout{30000};
constexpr std::chrono::seconds kServerProcessStartTimeout{10};
constexpr std::chrono::seconds kServerProcessExitTimeout{5};
// Starts on a fixed port before another process may have taken it first.
constexpr int kRestartablePortAttempts = 5;

ReconnectPolicy quickPolicy(uint32_t attempts)
{
    ReconnectPolicy policy;
    policy.enabled = true;
    policy.maxAttempts = attempts;
    policy.initialBackoffMs = 50;
    policy.backoffMultiplier = 1.5;
    policy.maxBackoffMs = 400;
    policy.jitter = 0.2;
    return policy;
}

// Sends one pattern frame on channel and checks that the echo that follows
// `from` in receiver is exactly that frame.
::testing::AssertionResult echoesFrame(NaloQuicClient& client, Receiver& receiver, const char* channel,
                                       size_t frameBytes, uint8_t salt)
{
    const size_t before = receiver.byteCount();
    const std::vector<uint8_t> frame = patternBytes(before, frameBytes, salt);
    if (!client.send(frame.data(), frame.size(), kSendFlagNone, channel))
        return ::testing::AssertionFailure() << "the " << channel << " frame was refused";
    if (!receiver.waitForBytes(before + frame.size()))
        return ::testing::AssertionFailure()
               << channel << ": echoed " << receiver.byteCount() - before << " of " << frame.size();
    const std::vector<uint8_t> all = receiver.bytes();
    if (all.size() != before + frame.size() ||
        !std::equal(frame.begin(), frame.end(), all.begin() + static_cast<std::ptrdiff_t>(before)))
        return ::testing::AssertionFailure() << channel << ": the echo differs from the frame";
    return ::testing::AssertionSuccess();
}

class ReconnectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        client_ = makeClient(Role::Player);
        ASSERT_NE(client_, nullptr);
        client_->registerCallback("vid_", Receiver::callbackOf(video_));
        client_->registerCallback("imu_", Receiver::callbackOf(imu_));
        watcher_ = StateWatcher::watch(*client_);
    }

    // Connected, both channels open and echoing.
    void connectWithChannels(uint16_t port)
    {
        ASSERT_TRUE(connectAndWait(*client_, port));
        ASSERT_TRUE(client_->openStream("vid_"));
        ASSERT_TRUE(client_->openStream("imu_"));
        ASSERT_TRUE(echoesFrame(*client_, *video_, "vid_", 32 * 1024, 1));
        ASSERT_TRUE(echoesFrame(*client_, *imu_, "imu_", 64, 2));
    }

    // While the client reports Reconnecting, every send and open is refused.
    void expectRefusedWhileReconnecting()
    {
        ASSERT_EQ(client_->connectionState(), ConnectionState::Reconnecting);
        std::vector<uint8_t> frame = patternBytes(0, 1000);
        EXPECT_FALSE(client_->send(frame.data(), frame.size(), kSendFlagNone, "vid_"));
        EXPECT_FALSE(client_->send(frame.data(), frame.size(), kSendFlagNone, "imu_"));
        EXPECT_FALSE(client_->send(frame.data(), frame.size(), 4));
        EXPECT_FALSE(client_->openStream("colr"));
        EXPECT_FALSE(client_->isConnected());
    }

    // Reconnected: Connected reported after Reconnecting, channels reopened,
    // and the echo byte-exact from the first frame sent after it.
    void expectResumedEcho()
    {
        const auto reconnecting = watcher_->waitFor(ConnectionState::Reconnecting, kLossNoticedTimeout);
        ASSERT_TRUE(reconnecting.has_value());
        const auto connected = watcher_->waitForNth(ConnectionState::Connected, 2, kReconnectTimeout);
        ASSERT_TRUE(connected.has_value()) << "last failure: " << client_->lastFailure().reason;
        EXPECT_GE(connected->at, reconnecting->at);
        EXPECT_EQ(client_->reconnectCount(), 1u);
        EXPECT_TRUE(client_->isConnected());
        // Nothing but Connected, Reconnecting and Connected again: no Failed
        // or Closed on the way.
        const std::vector<ConnectionState> states = watcher_->states();
        EXPECT_EQ(std::count(states.begin(), states.end(), ConnectionState::Failed), 0);
        EXPECT_EQ(std::count(states.begin(), states.end(), ConnectionState::Closed), 0);
        EXPECT_TRUE(echoesFrame(*client_, *video_, "vid_", 64 * 1024, 3));
        EXPECT_TRUE(echoesFrame(*client_, *imu_, "imu_", 64, 4));
    }

    std::shared_ptr<Receiver> video_ = std::make_shared<Receiver>();
    std::shared_ptr<Receiver> imu_ = std::make_shared<Receiver>();
    std::unique_ptr<NaloQuicClient> client_;
    std::shared_ptr<StateWatcher> watcher_;
};

// The server process is killed mid-stream and started again on its port
// with the same ticket key: the client resumes on its ticket.
TEST_F(ReconnectTest, ServerRestartedWithItsTicketKeyIsResumed)
{
    const certgen::CertificateSet& certs = testCertificates();
    certgen::TempDirectory directory("nalo-client-e2e-reconnect");
    const std::string keyFile = directory.file("ticket.key");
    std::ofstream(keyFile, std::ios::binary) << std::string(64, '\x5c');
    ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
    auto serverArgs = [&](uint16_t port) {
        return std::vector<std::string>{"--port",         std::to_string(port),
                                        "--cert",         certs.certFile,
                                        "--key",          certs.keyFile,
                                        "--idle-timeout", std::to_string(kShortIdleTimeoutMs),
                                        "--ticket-key",   keyFile};
    };
    // The restart needs the same port back, so it is not one the kernel
    // could hand to another process's ephemeral bind meanwhile; another
    // process may still take it before the first start, hence the retries.
    std::unique_ptr<nalo::testsupport::PeerProcess> first;
    uint16_t port = 0;
    for (int attempt = 0; attempt < kRestartablePortAttempts && first == nullptr; ++attempt) {
        port = nalo::testsupport::restartableUdpPort();
        ASSERT_NE(port, 0) << "no free UDP port below the ephemeral range";
        first = std::make_unique<nalo::testsupport::PeerProcess>(NALO_MEDIA_SERVER_PROGRAM, serverArgs(port),
                                                                 directory.file("first.log"));
        if (!first->waitHoldsUdpPort(port, kServerProcessStartTimeout)) first.reset();
    }
    ASSERT_NE(first, nullptr) << "the media server could not start on a fixed port";
    client_->setReconnectPolicy(quickPolicy(60));
    connectWithChannels(port);

    ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
    ASSERT_TRUE(first->waitExit(kServerProcessExitTimeout).has_value());
    ASSERT_TRUE(watcher_->waitFor(ConnectionState::Reconnecting, kLossNoticedTimeout).has_value())
        << "the client did not notice the lost server";
    // Nothing answers on the port until the restart: the client must still
    // be reconnecting here.
    expectRefusedWhileReconnecting();

    nalo::testsupport::PeerProcess second(NALO_MEDIA_SERVER_PROGRAM, serverArgs(port),
                                          directory.file("second.log"));
    ASSERT_TRUE(second.waitHoldsUdpPort(port, kServerProcessStartTimeout)) << second.log();
    expectResumedEcho();
    // The server's view: a resumed handshake, then both channels announced.
    for (const char* line : {"connected, session resumed", "channel vid_ opened", "channel imu_ opened"})
        EXPECT_TRUE(waitUntil([&] { return second.log().find(line) != std::string::npos; }, kEchoTimeout))
            << line << " not in:\n"
            << second.log();
}

// A link that drops everything for 3 seconds: both ends idle out, the client
// reconnects through the same link once it carries packets again.
TEST_F(ReconnectTest, LinkDarkForThreeSecondsIsRidden)
{
    auto server = startMediaServer(kShortIdleTimeoutMs);
    ASSERT_NE(server, nullptr);
    linkemu::LinkEmulator link(server->port(), linkemu::LinkProfile{});
    client_->setReconnectPolicy(quickPolicy(60));
    connectWithChannels(link.port());
    const uint64_t resumedBefore = server->resumedHandshakes();

    link.outage(std::chrono::seconds(3));
    ASSERT_TRUE(watcher_->waitFor(ConnectionState::Reconnecting, kLossNoticedTimeout).has_value());
    expectResumedEcho();
    EXPECT_EQ(server->resumedHandshakes(), resumedBefore + 1);
}

// How the connection ends decides whether the client comes back.
struct EndCase {
    const char* name;
    bool serverAppCloses;  // the server's application closes with kAppErrorCode
    bool reconnects;       // Reconnecting is reported
    const char* reasonHas; // in the final failure's reason
};

void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

constexpr QUIC_UINT62 kAppErrorCode = 42;

class ReconnectEndTest : public ReconnectTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ReconnectEndTest, RefusalFailsAtOnceAndSpentAttemptsFailWithTheReason)
{
    nalo::testsupport::Harness harness;
    nalo::testsupport::ServerOptions options;
    options.alpns = {"player"};
    options.certFile = testCertificates().certFile;
    options.keyFile = testCertificates().keyFile;
    options.settings.serverResumptionLevel(QUIC_SERVER_RESUME_ONLY);
    options.behaviour.sendTicket = true;
    options.behaviour.peerStreams.echo = true;
    const uint16_t port = harness.startServer(options);
    client_->setReconnectPolicy(quickPolicy(3));
    ASSERT_TRUE(connectAndWait(*client_, port));
    nalo::testsupport::TestConnection* serverSide = harness.waitServerConnection(0);
    ASSERT_NE(serverSide, nullptr);

    if (GetParam().serverAppCloses) {
        serverSide->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, kAppErrorCode);
    } else {
        // The whole server goes away with a plain goodbye (code 0); nothing
        // listens on the port afterwards.
        serverSide->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
        nalo::testsupport::api()->ListenerStop(harness.listener());
    }
    const auto failed = watcher_->waitFor(ConnectionState::Failed, kReconnectTimeout);
    ASSERT_TRUE(failed.has_value());
    const std::vector<ConnectionState> states = watcher_->states();
    EXPECT_EQ(std::count(states.begin(), states.end(), ConnectionState::Reconnecting),
              GetParam().reconnects ? 1 : 0);
    EXPECT_EQ(client_->reconnectCount(), 0u);
    EXPECT_EQ(client_->connectionState(), ConnectionState::Failed);
    EXPECT_NE(failed->failure.reason.find(GetParam().reasonHas), std::string::npos) << failed->failure.reason;
    EXPECT_EQ(client_->lastFailure().reason, failed->failure.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReconnectEndTest,
    ::testing::Values(EndCase{"ServerApplicationRefuses", true, false, "server closed the connection"},
                      EndCase{"ServerGoneAttemptsSpent", false, true, "reconnect gave up after 3 attempts"}),
    [](const auto& info) { return std::string(info.param.name); });

// Closing or destroying the client in the middle of a reconnect neither
// hangs nor leaves the state at Reconnecting.
TEST_F(ReconnectTest, CloseDuringReconnectEndsClosed)
{
    auto server = startMediaServer(kShortIdleTimeoutMs);
    ASSERT_NE(server, nullptr);
    client_->setReconnectPolicy(quickPolicy(1000));
    connectWithChannels(server->port());
    server->stop(); // a goodbye without an error code: reconnect, to nothing
    ASSERT_TRUE(watcher_->waitFor(ConnectionState::Reconnecting, kLossNoticedTimeout).has_value());
    client_->closeConnections();
    EXPECT_EQ(client_->connectionState(), ConnectionState::Closed);
    EXPECT_TRUE(watcher_->waitFor(ConnectionState::Closed, kLossNoticedTimeout).has_value());
    client_.reset();
}

// Without a policy (the default) a lost connection stays Failed, as before.
TEST_F(ReconnectTest, WithoutAPolicyALossIsFinal)
{
    auto server = startMediaServer(kShortIdleTimeoutMs);
    ASSERT_NE(server, nullptr);
    connectWithChannels(server->port());
    server->stop();
    ASSERT_TRUE(watcher_->waitFor(ConnectionState::Failed, kLossNoticedTimeout).has_value());
    const std::vector<ConnectionState> states = watcher_->states();
    EXPECT_EQ(std::count(states.begin(), states.end(), ConnectionState::Reconnecting), 0);
    EXPECT_EQ(client_->reconnectCount(), 0u);
}

} // namespace
} // namespace nalo::client_e2e
