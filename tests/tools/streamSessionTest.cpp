// The tool's streaming session over the library's public API against the
// sample media server: the same path as `quicclient demo`, kept short.
#include "streamSession.h"
#include "mediaServer.h"
#include "sessionReport.h"
#include "tools/certgen/certgen.h"
#include "tools/linkemu/linkEmulator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

using namespace nalo::tools;

class StreamSessionTest : public ::testing::Test {
protected:
    // The certificate is made and trusted before any transport thread runs.
    static void SetUpTestSuite()
    {
        certDir_ = new nalo::certgen::TempDirectory("stream-session-test");
        certs_ = nalo::certgen::generateSelfSigned(certDir_->path());
        ::setenv("SSL_CERT_FILE", certs_.caCertFile.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete certDir_;
        certDir_ = nullptr;
    }
    void SetUp() override
    {
        MediaServerOptions options;
        options.certFile = certs_.certFile;
        options.keyFile = certs_.keyFile;
        server_ = std::make_unique<MediaServer>(options);
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << error;
    }
    static nalo::certgen::TempDirectory* certDir_;
    static nalo::certgen::CertificateSet certs_;
    std::unique_ptr<MediaServer> server_;
};

nalo::certgen::TempDirectory* StreamSessionTest::certDir_ = nullptr;
nalo::certgen::CertificateSet StreamSessionTest::certs_;

TEST_F(StreamSessionTest, EchoComesBackWholeInEveryRole)
{
    for (const char* role : {"player", "kinect", "cg"}) {
        StreamSessionConfig config;
        config.port = server_->port();
        config.role = role;
        config.duration = std::chrono::milliseconds(300);
        int progressCalls = 0;
        const StreamSessionResult r =
            runStreamSession(config, [&](const StreamSessionProgress&) { ++progressCalls; });
        ASSERT_TRUE(r.ok) << role << ": " << r.error;
        EXPECT_GT(r.bytesSent, 0u) << role;
        EXPECT_EQ(r.bytesEchoed, r.bytesSent) << role;
        EXPECT_TRUE(r.echoIntact) << role;
        EXPECT_GT(r.imuSent, 0u) << role;
        EXPECT_EQ(r.imuEchoed, r.imuSent) << role;
        EXPECT_EQ(r.imuRttMs.size(), r.imuEchoed) << role;
        EXPECT_GT(progressCalls, 0) << role;
    }
}

// --imu-datagrams: against a server that takes datagrams the samples go as
// datagrams and are timed as they come back; against one that does not (the
// fixture's) they keep their stream. Either way the session is ok and the
// summary says which.
TEST_F(StreamSessionTest, ImuAsDatagramsOrOnItsStreamWhenTheServerTakesNone)
{
    MediaServerOptions options;
    options.certFile = certs_.certFile;
    options.keyFile = certs_.keyFile;
    options.echoDatagrams = true;
    MediaServer datagramServer(options);
    std::string error;
    ASSERT_TRUE(datagramServer.start(&error)) << error;
    const struct {
        uint16_t port;
        const char* delivery;
    } cases[] = {{datagramServer.port(), "datagram"}, {server_->port(), "stream"}};
    for (const auto& c : cases) {
        StreamSessionConfig config;
        config.port = c.port;
        config.role = "kinect";
        config.imuDatagrams = true;
        config.duration = std::chrono::milliseconds(300);
        const StreamSessionResult r = runStreamSession(config, nullptr);
        ASSERT_TRUE(r.ok) << c.delivery << ": " << r.error;
        EXPECT_EQ(r.imuDelivery, c.delivery);
        EXPECT_GT(r.imuEchoed, 0u) << c.delivery;
        EXPECT_LE(r.imuEchoed, r.imuSent) << c.delivery;
        EXPECT_EQ(r.imuRttMs.size(), r.imuEchoed) << c.delivery;
        EXPECT_EQ(r.bytesEchoed, r.bytesSent) << c.delivery; // the data channel is untouched
        const Json json = sessionJson(SessionRow{"kinect", "vid_", r, 0});
        EXPECT_EQ(json["channels"][1]["delivery"], c.delivery);
    }
}

TEST_F(StreamSessionTest, OtherChannelWithoutImuAndPacedFrames)
{
    StreamSessionConfig config;
    config.port = server_->port();
    config.channel = "dpth";
    config.withImu = false;
    config.framesPerSecond = 50;
    config.frameSize = 1000;
    config.duration = std::chrono::milliseconds(300);
    const StreamSessionResult r = runStreamSession(config, nullptr);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_GE(r.framesSent, 10u);
    EXPECT_LE(r.framesSent, 20u); // paced, not flooded
    EXPECT_EQ(r.bytesEchoed, r.framesSent * 1000);
    EXPECT_EQ(r.imuSent, 0u);
    bool counted = false;
    for (const ChannelStats& s : server_->stats())
        if (s.channel == "dpth") counted = s.bytesIn == r.bytesSent;
    EXPECT_TRUE(counted);
}

TEST_F(StreamSessionTest, FailuresAreReportedNotHung)
{
    StreamSessionConfig noServer;
    noServer.port = server_->port();
    server_->stop(); // nothing listens there any more
    noServer.connectTimeout = std::chrono::milliseconds(1500);
    const StreamSessionResult r = runStreamSession(noServer, nullptr);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());

    StreamSessionConfig badRole;
    badRole.role = "viewer";
    EXPECT_FALSE(runStreamSession(badRole, nullptr).ok);
    StreamSessionConfig badChannel;
    badChannel.channel = "video";
    EXPECT_FALSE(runStreamSession(badChannel, nullptr).ok);
}

// Without --reconnect, a link that goes dark mid-stream ends the run once the
// connection idles out: the reason says the server stopped answering (said
// once), and the figures gathered until then survive.
TEST_F(StreamSessionTest, DarkLinkEndsTheRunSayingTheServerStoppedAnswering)
{
    MediaServerOptions options;
    options.certFile = certs_.certFile;
    options.keyFile = certs_.keyFile;
    options.idleTimeoutMs = 1000; // the client idles out well inside the outage
    MediaServer server(options);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    nalo::linkemu::LinkEmulator link(server.port(), nalo::linkemu::LinkProfile{});

    StreamSessionConfig config;
    config.port = link.port();
    config.framesPerSecond = 50;
    config.frameSize = 16 * 1024;
    config.duration = std::chrono::milliseconds(30000);
    bool dark = false;
    const StreamSessionResult r = runStreamSession(config, [&](const StreamSessionProgress& p) {
        if (!dark && p.bytesEchoed > 0) {
            dark = true;
            link.outage(std::chrono::milliseconds(30000));
        }
    });
    ASSERT_TRUE(dark);
    EXPECT_FALSE(r.ok);
    const std::string expected = "connection lost: no answer from 127.0.0.1:" + std::to_string(link.port());
    EXPECT_EQ(r.error, expected);
    EXPECT_GT(r.bytesEchoed, 0u);
    EXPECT_LE(r.bytesEchoed, r.bytesSent);
    EXPECT_LT(r.seconds, 30.0) << "the run went on to its end instead of failing";
}

// --reconnect: a link that goes dark long enough for both ends to idle out;
// the session pauses, the library reconnects, the stream goes on and the
// echo check restarts with the first frame after the reconnect.
TEST_F(StreamSessionTest, ReconnectRidesOutADarkLink)
{
    MediaServerOptions options;
    options.certFile = certs_.certFile;
    options.keyFile = certs_.keyFile;
    options.idleTimeoutMs = 1000; // both ends idle out during the outage
    MediaServer server(options);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    nalo::linkemu::LinkEmulator link(server.port(), nalo::linkemu::LinkProfile{});

    StreamSessionConfig config;
    config.port = link.port();
    config.reconnect = true;
    config.framesPerSecond = 50;
    config.frameSize = 16 * 1024;
    config.duration = std::chrono::milliseconds(6000);
    bool dark = false, sawReconnecting = false, sawResumed = false;
    const StreamSessionResult r = runStreamSession(config, [&](const StreamSessionProgress& p) {
        if (!dark && p.bytesEchoed > 0) {
            dark = true;
            link.outage(std::chrono::milliseconds(2500));
        }
        const std::string line = progressLine("player", "vid_", p);
        sawReconnecting |= p.reconnecting && line.find("reconnecting") != std::string::npos;
        sawResumed |= p.reconnects == 1 && line.find("resumed (reconnects 1)") != std::string::npos;
    });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.echoIntact);
    EXPECT_TRUE(r.reconnectEnabled);
    EXPECT_EQ(r.reconnects, 1u);
    EXPECT_TRUE(sawReconnecting);
    EXPECT_TRUE(sawResumed);
    // Everything sent came back, but for what was in flight at the loss.
    EXPECT_EQ(r.bytesEchoed + r.bytesLostInReconnects, r.bytesSent);
    EXPECT_GT(r.bytesEchoed, 0u);
    const Json json = sessionJson(SessionRow{"player", "vid_", r, 50});
    EXPECT_EQ(json["reconnect"]["reconnects"], 1u);
}

} // namespace
