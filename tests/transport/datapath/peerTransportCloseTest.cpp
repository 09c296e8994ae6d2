// A server that ends the connection with a transport error code (a
// protocol violation, a code nobody has named) in its CONNECTION_CLOSE: the
// client's transport shutdown carries the status and the code, and
// QUIC_PARAM_CONN_NALO_CLOSED_BY_PEER says the close was the server's (the
// event has no flag for it, and the same code could be the client's own).
// The close is the server's real packet, written by its ngtcp2 connection
// and handed to the client as if it had arrived.
#include "api/connection.h"
#include "api/handle.h"
#include "common/clock.h"
#include "nalo/quicExtensions.h"
#include "tests/support/quic/quicHarness.h"

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <vector>

namespace nalo::transport {
namespace {

using namespace nalo::testsupport;

constexpr size_t kClosePacketBytes = 1200;

struct CloseCase {
    const char* name;
    uint64_t code;
    QUIC_STATUS status;
};

void PrintTo(const CloseCase& c, std::ostream* os)
{
    *os << c.name;
}

class PeerTransportClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(PeerTransportClose, IsTheServersInTheClientsShutdown)
{
    Harness h;
    const uint16_t port = h.startServer();
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client)) << describe(h.log().all());
    TestConnection* server = h.waitServerConnection(0);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(h.log().waitFor(server, QUIC_CONNECTION_EVENT_CONNECTED));

    auto* serverConnection = handleAs<Connection>(server->handle(), HandleType::Connection);
    auto* clientConnection = handleAs<Connection>(client->handle(), HandleType::Connection);
    ASSERT_NE(serverConnection, nullptr);
    ASSERT_NE(clientConnection, nullptr);
    std::vector<uint8_t> close(kClosePacketBytes);
    serverConnection->worker->runSync([&] {
        ngtcp2_conn* conn = serverConnection->ngtcp2Conn();
        if (conn == nullptr) return;
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        ngtcp2_connection_close_error_set_transport_error(&cc, GetParam().code, nullptr, 0);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const ngtcp2_ssize n =
            ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, close.data(), close.size(), &cc, nowNs());
        close.resize(n > 0 ? size_t(n) : 0);
    });
    ASSERT_FALSE(close.empty());
    ASSERT_EQ(clientConnection->injectDatagram(close.data(), close.size()), QUIC_STATUS_SUCCESS);

    ASSERT_TRUE(h.log().waitFor(client, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT))
        << describe(h.log().of(client));
    const RecordedEvent end = h.log().first(client, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
    EXPECT_EQ(end.status, GetParam().status);
    EXPECT_EQ(end.errorCode, GetParam().code);
    BOOLEAN byPeer = FALSE;
    uint32_t length = sizeof byPeer;
    ASSERT_EQ(api()->GetParam(client->handle(), QUIC_PARAM_CONN_NALO_CLOSED_BY_PEER, &length, &byPeer),
              QUIC_STATUS_SUCCESS);
    EXPECT_TRUE(byPeer);
    ASSERT_TRUE(h.log().waitFor(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE));
}

INSTANTIATE_TEST_SUITE_P(Codes, PeerTransportClose,
                         ::testing::Values(CloseCase{"ProtocolViolation", 0xa, QUIC_STATUS_PROTOCOL_ERROR},
                                           CloseCase{"UnknownCode", 0x4d2, QUIC_STATUS_INTERNAL_ERROR}),
                         [](const auto& info) { return std::string(info.param.name); });

// Before anything ends, whose close it was is no question yet.
TEST(PeerTransportClose, IsUnansweredWhileTheConnectionLives)
{
    Harness h;
    const uint16_t port = h.startServer();
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client)) << describe(h.log().all());
    BOOLEAN byPeer = FALSE;
    uint32_t length = sizeof byPeer;
    EXPECT_EQ(api()->GetParam(client->handle(), QUIC_PARAM_CONN_NALO_CLOSED_BY_PEER, &length, &byPeer),
              QUIC_STATUS_INVALID_STATE);
}

} // namespace
} // namespace nalo::transport
