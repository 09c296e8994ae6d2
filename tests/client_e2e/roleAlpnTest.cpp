// Roles and readiness over the real transport: each role reaches the media
// server under its own ALPN, and isConnected turns true only once the
// handshake is done and the server's resumption ticket has arrived.
#include "tests/client_e2e/e2eSupport.h"

#include <gtest/gtest.h>

namespace nalo::client_e2e {
namespace {

struct RoleCase {
    Role role;
    const char* serverSeesRole; // what the server negotiated with the client
};

class RoleAlpnTest : public ::testing::TestWithParam<RoleCase> {};

TEST_P(RoleAlpnTest, ServerNegotiatesTheRoleAndClientBecomesConnected)
{
    const RoleCase& c = GetParam();
    // The server names each connection's negotiated role in its verbose log.
    ::testing::internal::CaptureStderr();
    std::string log;
    {
        auto server = startMediaServer(30000, /*verbose=*/true);
        if (!server) {
            ::testing::internal::GetCapturedStderr();
            return;
        }
        auto client = makeClient(c.role);
        ASSERT_NE(client, nullptr);
        EXPECT_TRUE(connectAndWait(*client, server->port()));
        quicclient::client::NaloQuicConnection* connection = client->getConnection();
        ASSERT_NE(connection, nullptr);
        EXPECT_TRUE(connection->isConnectionOpened());
        EXPECT_TRUE(connection->isTicketIssued());
        EXPECT_GT(connection->getResumptionTicketLength(), 0u);
        client.reset();
        server->stop();
        log = ::testing::internal::GetCapturedStderr();
    }
    const std::string connected = std::string("(") + c.serverSeesRole + ", 127.0.0.1:";
    const size_t at = log.find(connected);
    ASSERT_NE(at, std::string::npos) << "no connection in role " << c.serverSeesRole
                                     << " in the server log:\n"
                                     << log;
    EXPECT_NE(log.find("): connected", at), std::string::npos) << log;
    for (const char* other : {"player", "kinect", "cg"}) {
        if (std::string(other) != c.serverSeesRole) {
            EXPECT_EQ(log.find(std::string("(") + other + ", "), std::string::npos) << log;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Roles, RoleAlpnTest,
                         ::testing::Values(RoleCase{Role::Default, "player"},
                                           RoleCase{Role::Player, "player"}, RoleCase{Role::Kinect, "kinect"},
                                           RoleCase{Role::Cg, "cg"}),
                         [](const ::testing::TestParamInfo<RoleCase>& info) {
                             return std::string(roleName(info.param.role));
                         });

// A server whose certificate the device does not trust: the handshake fails,
// the connection closes itself, and the client never reports itself usable.
TEST(Readiness, UntrustedServerNeverBecomesConnected)
{
    tools::MediaServerOptions options; // no files: a throwaway self-signed certificate
    tools::MediaServer server(options);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    auto client = makeClient(Role::Player);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->connect("127.0.0.1", server.port()));
    quicclient::client::NaloQuicConnection* connection = client->getConnection();
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(waitUntil([connection] { return connection->isHandleClosed(); }, kConnectTimeout))
        << "the failed handshake did not close the connection";
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(connection->isTicketIssued());
    EXPECT_FALSE(client->openStream("vid_"));
    const std::vector<uint8_t> frame = patternBytes(0, 100);
    EXPECT_FALSE(client->send(frame.data(), frame.size(), 0, "vid_"));
}

} // namespace
} // namespace nalo::client_e2e
