// Every way a connection fails, over the real transport on loopback: each
// case reaches Failed with the reason it must give, and only the silent
// address waits for the handshake timeout; every other case is reported as
// soon as the transport knows, well inside a bound shorter than that timeout.
// The time each case took is printed ("failure-report:") for the record;
// the bounds are loose on purpose (loaded machines, sanitizers).
#include "tests/client_e2e/e2eSupport.h"
#include "tests/support/clientStateWatcher.h"
#include "tests/support/quic/quicHarness.h"
#include "tests/support/uniqueFd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <functional>

namespace nalo::client_e2e {
namespace {

using quicclient::client::ConnectionFailure;
using quicclient::client::ConnectionState;
using testsupport::StateWatcher;

// The transport's default handshake timeout is 10 s: a case that fails fast
// must be reported well before it, even on a loaded sanitizer run.
constexpr std::chrono::milliseconds kFastBound{5000};
constexpr std::chrono::milliseconds kHandshakeTimeoutBound{30000};
// The media server's idle timeout in the idle case, and its bound.
constexpr uint32_t kIdleTimeoutMs = 1000;
constexpr std::chrono::milliseconds kIdleBound{10000};
constexpr uint64_t kServerCloseCode = 0x2a;

// What a case connects to, and what keeps it alive while the test runs.
struct Target {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::shared_ptr<tools::MediaServer> mediaServer;
    std::shared_ptr<testsupport::Harness> harness;
    std::shared_ptr<testsupport::UniqueFd> socket;
    // Cases that fail after connecting: what makes them fail (nothing: they
    // fail on their own, as an idle connection does).
    std::function<void(Target&)> onceConnected;
};

// The media server presenting certs (none: a throwaway self-signed one).
Target mediaServerTarget(const certgen::CertificateSet* certs, uint32_t idleMs = 30000)
{
    Target t;
    t.mediaServer = startMediaServer(idleMs, false, certs);
    t.port = t.mediaServer ? t.mediaServer->port() : 0;
    return t;
}

// An address no server is looked for at.
Target addressTarget(const char* host)
{
    Target t;
    t.host = host;
    t.port = 4433;
    return t;
}

// A plain msquic server (not the media server) where a case needs one the
// media server cannot be: other ALPNs, or a close with an application code.
// With refuse, its listener turns every connection away with the transport's
// CONNECTION_REFUSED.
std::shared_ptr<testsupport::Harness> harnessServer(std::vector<std::string> alpns, uint16_t* port,
                                                    bool refuse = false)
{
    auto harness = std::make_shared<testsupport::Harness>();
    testsupport::ServerOptions options;
    options.refuseConnections = refuse;
    options.alpns = std::move(alpns);
    options.certFile = testCertificates().certFile;
    options.keyFile = testCertificates().keyFile;
    options.settings =
        testsupport::Settings().peerBidiStreamCount(100).serverResumptionLevel(QUIC_SERVER_RESUME_ONLY);
    options.behaviour.sendTicket = true; // the client needs one to count as connected
    *port = harness->startServer(options);
    return harness;
}

struct FailureCase {
    const char* name;
    std::function<Target()> target;
    bool connectsFirst; // the case fails only after reaching Connected
    // The reason; "{to}" stands for the target's host:port.
    std::string reason;
    QUIC_STATUS status;
    std::optional<uint64_t> errorCode;
    std::chrono::milliseconds bound;
    // The server's own close (application or transport code) ended it.
    bool closedByPeer = false;
};

std::vector<FailureCase> failureCases()
{
    return {
        {"RefusedPort",
         [] {
             Target t;
             testsupport::UniqueFd closed = boundUdpSocket(&t.port); // closed again: nothing listens
             return t;
         },
         false, "connection refused", QUIC_STATUS_UNREACHABLE, std::nullopt, kFastBound},
        {"UnresolvableName", [] { return addressTarget("nalo-no-such-host.invalid"); }, false,
         "host name did not resolve", QUIC_STATUS_UNREACHABLE, std::nullopt, kFastBound},
        {"MalformedAddress", [] { return addressTarget("127.0.0.1:4433"); }, false,
         "malformed address: \"127.0.0.1:4433\"", QUIC_STATUS_INVALID_ADDRESS, std::nullopt, kFastBound},
        {"UntrustedCertificate", [] { return mediaServerTarget(nullptr); }, false,
         "certificate not trusted: unknown issuer", QUIC_STATUS_TLS_ALERT(48), 0x130, kFastBound},
        {"ExpiredCertificate", [] { return mediaServerTarget(&expiredCertificates()); }, false,
         "certificate not trusted: expired or not yet valid", QUIC_STATUS_EXPIRED_CERTIFICATE, 0x12d,
         kFastBound},
        {"WrongHostName", [] { return mediaServerTarget(&wrongNameCertificates()); }, false,
         "certificate not trusted: wrong host name", QUIC_STATUS_BAD_CERTIFICATE, 0x12a, kFastBound},
        {"AlpnRefused",
         [] {
             Target t;
             t.harness = harnessServer({"nalo-other-app"}, &t.port);
             return t;
         },
         false, "ALPN not accepted by the server", QUIC_STATUS_ALPN_NEG_FAILURE, 0x178, kFastBound, true},
        {"ServerRefuses",
         [] {
             Target t;
             t.harness = harnessServer({"player"}, &t.port, true);
             return t;
         },
         false, "connection refused by the server", QUIC_STATUS_CONNECTION_REFUSED, 0x2, kFastBound, true},
        {"SilentAddress",
         [] {
             Target t;
             t.socket = std::make_shared<testsupport::UniqueFd>(boundUdpSocket(&t.port)); // never read
             return t;
         },
         false, "no answer from {to} within the handshake timeout", QUIC_STATUS_CONNECTION_IDLE, std::nullopt,
         kHandshakeTimeoutBound},
        {"ServerClosesWithCode",
         [] {
             Target t;
             t.harness = harnessServer({"player"}, &t.port);
             t.onceConnected = [](Target& target) {
                 testsupport::TestConnection* server = target.harness->waitServerConnection(0);
                 ASSERT_NE(server, nullptr);
                 server->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, kServerCloseCode);
             };
             return t;
         },
         true, "server closed the connection (code 0x2a)", QUIC_STATUS_ABORTED, kServerCloseCode, kFastBound,
         true},
        {"IdleTimeout",
         [] {
             Target t = mediaServerTarget(&testCertificates(), kIdleTimeoutMs);
             t.onceConnected = [](Target&) {}; // nothing is sent: the connection idles out
             return t;
         },
         true, "idle timeout", QUIC_STATUS_CONNECTION_IDLE, std::nullopt, kIdleBound},
    };
}

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class ConnectionFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ConnectionFailureTest, ReachesFailedWithItsReason)
{
    const FailureCase& c = GetParam();
    Target target = c.target();
    ASSERT_NE(target.port, 0);
    auto client = makeClient(Role::Player);
    ASSERT_NE(client, nullptr);
    auto watcher = StateWatcher::watch(*client);

    StateWatcher::Clock::time_point since = StateWatcher::Clock::now();
    // The prescribed result is kept: connect() reports a started connection.
    ASSERT_TRUE(client->connect(target.host.c_str(), target.port));
    if (c.connectsFirst) {
        ASSERT_TRUE(watcher->waitFor(ConnectionState::Connected, kConnectTimeout).has_value());
        since = StateWatcher::Clock::now();
        target.onceConnected(target);
    }
    const std::optional<StateWatcher::Change> failed = watcher->waitFor(ConnectionState::Failed, c.bound);
    ASSERT_TRUE(failed.has_value()) << "not failed within " << c.bound.count() << " ms; state "
                                    << quicclient::client::connectionStateName(client->connectionState());
    const auto took = std::chrono::duration<double, std::milli>(failed->at - since).count();
    std::fprintf(stderr, "failure-report: %-22s %9.1f ms  %s\n", c.name, took,
                 failed->failure.reason.c_str());

    std::string reason = c.reason;
    if (const size_t at = reason.find("{to}"); at != std::string::npos) {
        reason.replace(at, 4, target.host + ":" + std::to_string(target.port));
    }
    EXPECT_EQ(failed->failure.reason, reason);
    EXPECT_EQ(failed->failure.status, c.status);
    EXPECT_EQ(failed->failure.errorCode, c.errorCode);
    EXPECT_EQ(failed->failure.closedByPeer, c.closedByPeer);
    // The client's queries agree with what the callback was given.
    EXPECT_EQ(client->connectionState(), ConnectionState::Failed);
    EXPECT_EQ(client->lastFailure().reason, reason);
    const std::vector<ConnectionState> expected =
        c.connectsFirst ? std::vector<ConnectionState>{ConnectionState::Connecting,
                                                       ConnectionState::Connected, ConnectionState::Failed}
                        : std::vector<ConnectionState>{ConnectionState::Connecting, ConnectionState::Failed};
    // The end of the failed connection changes nothing more.
    quicclient::client::NaloQuicConnection* connection = client->getConnection();
    ASSERT_TRUE(waitUntil([connection] { return connection->isHandleClosed(); }, kConnectTimeout));
    EXPECT_FALSE(client->isConnected()); // true until the close, as it always was
    EXPECT_EQ(watcher->states(), expected);
    client.reset();
    EXPECT_EQ(watcher->states(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionFailureTest, ::testing::ValuesIn(failureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The application's own close is not a failure.
TEST(ConnectionClose, ClosingIsReportedAsClosed)
{
    auto server = startMediaServer();
    ASSERT_NE(server, nullptr);
    auto client = makeClient(Role::Player);
    ASSERT_NE(client, nullptr);
    auto watcher = StateWatcher::watch(*client);
    ASSERT_TRUE(connectAndWait(*client, server->port()));
    ASSERT_TRUE(watcher->waitFor(ConnectionState::Connected, kConnectTimeout).has_value());
    client->closeConnections();
    ASSERT_TRUE(watcher->waitFor(ConnectionState::Closed, kConnectTimeout).has_value());
    EXPECT_EQ(client->connectionState(), ConnectionState::Closed);
    EXPECT_TRUE(client->lastFailure().reason.empty());
    EXPECT_EQ(watcher->states(),
              (std::vector<ConnectionState>{ConnectionState::Connecting, ConnectionState::Connected,
                                            ConnectionState::Closed}));
}

} // namespace
} // namespace nalo::client_e2e
