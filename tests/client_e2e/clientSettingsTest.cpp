// What an app sets before initialize(), over the real transport: a trusted
// CA file makes the client trust a server nothing else trusts (and a file
// that is missing or holds no certificate fails initialize()), the handshake
// timeout decides when a silent server is given up on, and a keep-alive
// keeps a quiet connection past the server's idle timeout.
#include "tests/client_e2e/e2eSupport.h"
#include "tests/support/clientStateWatcher.h"
#include "tests/support/uniqueFd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

namespace nalo::client_e2e {
namespace {

using testsupport::StateWatcher;

using quicclient::client::ConnectionState;

// A CA no trust store of this process knows: the test main trusts only the
// bundle of the shared test sets through SSL_CERT_FILE.
struct PrivateCa {
    certgen::TempDirectory dir{"nalo-private-ca"};
    certgen::CertificateSet certs = [this] {
        certgen::CertOptions options;
        options.caCommonName = "Nalo Private Test CA";
        return certgen::generateCaSigned(dir.path(), options);
    }();
};

std::unique_ptr<NaloQuicClient> uninitializedClient()
{
    auto client = std::make_unique<NaloQuicClient>("", "", true, 0);
    client->setClientAsPlayer();
    return client;
}

TEST(TrustedCaFile, TrustsAServerNothingElseTrusts)
{
    PrivateCa ca;
    auto server = startMediaServer(30000, false, &ca.certs);
    ASSERT_NE(server, nullptr);

    auto stranger = makeClient(Role::Player); // system store and SSL_CERT_FILE only
    ASSERT_NE(stranger, nullptr);
    ASSERT_TRUE(stranger->connect("127.0.0.1", server->port()));
    EXPECT_FALSE(stranger->waitConnected(uint32_t(kConnectTimeout.count())));
    EXPECT_EQ(stranger->lastFailure().reason, "certificate not trusted: unknown issuer");

    auto client = uninitializedClient();
    ASSERT_EQ(client->setTrustedCaFile(ca.certs.caCertFile.c_str()), client.get()); // chainable
    ASSERT_TRUE(client->initialize());
    ASSERT_TRUE(client->connect("127.0.0.1", server->port()));
    EXPECT_TRUE(client->waitConnected(uint32_t(kConnectTimeout.count()))) << client->lastFailure().reason;

    // The file adds to the other trust: the shared test servers stay trusted.
    auto usual = startMediaServer();
    ASSERT_NE(usual, nullptr);
    ASSERT_TRUE(client->connect("127.0.0.1", usual->port()));
    EXPECT_TRUE(client->waitConnected(uint32_t(kConnectTimeout.count()))) << client->lastFailure().reason;
}

struct BadCaFileCase {
    const char* name;
    std::string contents; // empty: no file at all
};

class BadTrustedCaFile : public ::testing::TestWithParam<BadCaFileCase> {};

TEST_P(BadTrustedCaFile, FailsInitialize)
{
    certgen::TempDirectory dir("nalo-bad-ca");
    const std::string path = dir.file("ca.pem");
    if (!GetParam().contents.empty()) {
        std::ofstream(path) << GetParam().contents;
    }
    auto client = uninitializedClient();
    client->setTrustedCaFile(path.c_str());
    EXPECT_FALSE(client->initialize());
    EXPECT_FALSE(client->connect("127.0.0.1", 4433)); // not initialized: nothing starts
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadTrustedCaFile,
    ::testing::Values(BadCaFileCase{"Missing", ""}, BadCaFileCase{"NoCertificate", "not a certificate\n"},
                      BadCaFileCase{"BrokenCertificate",
                                    "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}),
    [](const ::testing::TestParamInfo<BadCaFileCase>& info) { return info.param.name; });

TEST(HandshakeTimeout, DecidesWhenASilentServerIsGivenUpOn)
{
    constexpr uint32_t kHandshakeTimeoutMs = 300;
    uint16_t port = 0;
    testsupport::UniqueFd silent = boundUdpSocket(&port);
    auto client = uninitializedClient();
    client->setHandshakeTimeout(kHandshakeTimeoutMs);
    ASSERT_TRUE(client->initialize());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->connect("127.0.0.1", port));
    // The default (10 s) would still be waiting at half of it.
    EXPECT_FALSE(client->waitConnected(5000));
    EXPECT_EQ(client->connectionState(), ConnectionState::Failed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kHandshakeTimeoutMs));
    EXPECT_EQ(client->lastFailure().reason,
              "no answer from 127.0.0.1:" + std::to_string(port) + " within the handshake timeout");
}

TEST(KeepAlive, KeepsAQuietConnectionPastTheServersIdleTimeout)
{
    constexpr uint32_t kServerIdleMs = 1000;
    auto server = startMediaServer(kServerIdleMs);
    ASSERT_NE(server, nullptr);

    auto quiet = makeClient(Role::Player);
    ASSERT_NE(quiet, nullptr);
    auto quietWatcher = StateWatcher::watch(*quiet);
    auto client = uninitializedClient();
    client->setKeepAlive(kServerIdleMs / 4)->setIdleTimeout(60000);
    ASSERT_TRUE(client->initialize());
    auto watcher = StateWatcher::watch(*client);

    ASSERT_TRUE(quiet->connect("127.0.0.1", server->port()));
    ASSERT_TRUE(client->connect("127.0.0.1", server->port()));
    ASSERT_TRUE(quiet->waitConnected(uint32_t(kConnectTimeout.count())));
    ASSERT_TRUE(client->waitConnected(uint32_t(kConnectTimeout.count())));
    // Awaited on the client without keep-alive: once it idled out, the
    // kept-alive one has been quiet just as long.
    const auto lost =
        quietWatcher->waitFor(ConnectionState::Failed, std::chrono::milliseconds(20 * kServerIdleMs));
    ASSERT_TRUE(lost.has_value()) << "the connection without keep-alive never idled out";
    EXPECT_EQ(lost->failure.reason, "idle timeout");
    EXPECT_EQ(client->connectionState(), ConnectionState::Connected);
    EXPECT_FALSE(
        watcher->waitFor(ConnectionState::Failed, std::chrono::milliseconds(kServerIdleMs)).has_value());
}

TEST(ClientSettings, SettersAfterInitializeChangeNothing)
{
    uint16_t port = 0;
    testsupport::UniqueFd silent = boundUdpSocket(&port);
    auto client = makeClient(Role::Player); // initialized with the defaults
    ASSERT_NE(client, nullptr);
    client->setHandshakeTimeout(100)->setTrustedCaFile("/nonexistent.pem");
    ASSERT_TRUE(client->connect("127.0.0.1", port));
    // Still the default handshake timeout: trying after well past 100 ms.
    EXPECT_FALSE(client->waitConnected(1000));
    EXPECT_EQ(client->connectionState(), ConnectionState::Connecting);
}

} // namespace
} // namespace nalo::client_e2e
