// Interop: the client against Debian's ngtcp2 example server (gtlsserver,
// package ngtcp2-server), a QUIC implementation that is not ours.
//
// gtlsserver speaks HTTP/3 only. Of the ALPNs every role offers ("h3-29",
// "hq-29", "h3", "h2", then the role) it accepts "h3", but an HTTP/3 server
// needs three unidirectional streams towards the client (control and QPACK),
// and the client's settings allow the server bidirectional streams only. So
// gtlsserver aborts the handshake ("peer does not allow at least 3
// unidirectional streams") and no role reaches isConnected against it. What
// is tested is that this failure is clean: the connection closes itself, is
// never reported usable, its calls report false, and the client connects
// elsewhere afterwards.
#include "tests/client_e2e/e2eSupport.h"
#include "tests/support/peerProcess.h"

#include <gtest/gtest.h>

namespace nalo::client_e2e {
namespace {

constexpr std::chrono::seconds kServerStartTimeout{10};
constexpr const char* kStreamLimitRefusal = "peer does not allow at least 3 unidirectional streams";

std::string gtlsServerPath()
{
    return nalo::testsupport::findProgram({"/usr/sbin/gtlsserver", "/usr/bin/gtlsserver"});
}

// gtlsserver on a loopback ephemeral port with the test certificate.
class GtlsServer {
public:
    explicit GtlsServer(const std::string& program)
        : directory_("nalo-client-e2e-gtls"),
          process_(program,
                   {"-q", "-d", directory_.path(), "--timeout=10s", "127.0.0.1", "0",
                    testCertificates().keyFile, testCertificates().certFile},
                   directory_.file("gtlsserver.log")),
          port_(process_.waitUdpPort(kServerStartTimeout))
    {}
    uint16_t port() const { return port_; }
    std::string log() const { return process_.log(); }

private:
    certgen::TempDirectory directory_;
    nalo::testsupport::PeerProcess process_;
    uint16_t port_;
};

class GtlsInteropTest : public ::testing::TestWithParam<Role> {
protected:
    void SetUp() override
    {
        program_ = gtlsServerPath();
        if (program_.empty()) GTEST_SKIP() << "gtlsserver not installed (package ngtcp2-server)";
    }
    std::string program_;
};

TEST_P(GtlsInteropTest, RefusedHandshakeFailsCleanlyAndClientStaysUsable)
{
    GtlsServer gtls(program_);
    ASSERT_NE(gtls.port(), 0) << gtls.log();
    auto client = makeClient(GetParam());
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->connect("127.0.0.1", gtls.port()));
    quicclient::client::NaloQuicConnection* refused = client->getConnection();
    ASSERT_NE(refused, nullptr);
    ASSERT_TRUE(waitUntil([refused] { return refused->isHandleClosed(); }, kConnectTimeout))
        << "the refused connection did not close itself\n"
        << gtls.log();
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(refused->isTicketIssued());
    EXPECT_NE(gtls.log().find(kStreamLimitRefusal), std::string::npos)
        << "gtlsserver refused for another reason:\n"
        << gtls.log();
    EXPECT_FALSE(client->openStream("vid_"));
    std::vector<uint8_t> frame = patternBytes(0, 100);
    EXPECT_FALSE(client->send(frame.data(), frame.size(), 0, "vid_"));
    EXPECT_FALSE(client->send(frame.data(), frame.size(), 4));

    auto server = startMediaServer();
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(connectAndWait(*client, server->port()));
}

// Gap: gtlsserver (HTTP/3 only) refuses peers that allow it fewer than 3
// unidirectional streams, and the client's settings allow none.
TEST_P(GtlsInteropTest, DISABLED_HandshakeCompletesAndTicketArrives)
{
    GtlsServer gtls(program_);
    ASSERT_NE(gtls.port(), 0) << gtls.log();
    auto client = makeClient(GetParam());
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(connectAndWait(*client, gtls.port())) << gtls.log();
    EXPECT_GT(client->getConnection()->getResumptionTicketLength(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Roles, GtlsInteropTest, ::testing::Values(Role::Player, Role::Kinect, Role::Cg),
                         [](const ::testing::TestParamInfo<Role>& info) {
                             return std::string(roleName(info.param));
                         });

} // namespace
} // namespace nalo::client_e2e
