// A stateless reset from the server (a datagram ending in one of the
// server's reset tokens, as a server that lost our connection's state
// sends it) ends the client's connection as aborted by the peer: a
// transport shutdown with QUIC_STATUS_ABORTED, never a NO_ERROR close that
// reads as success.
#include "api/connection.h"
#include "api/handle.h"
#include "tests/support/quic/quicHarness.h"

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <vector>

namespace nalo::transport {
namespace {

using namespace nalo::testsupport;

// A short header, then bytes the client cannot decrypt, then the token:
// longer than the smallest reset a client must take (RFC 9000, 10.3).
constexpr size_t kResetFillerBytes = 40;

TEST(StatelessReset, EndsTheClientAsAbortedByThePeer)
{
    Harness h;
    ServerOptions server;
    server.behaviour.peerStreams.echo = true;
    const uint16_t port = h.startServer(server);
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client)) << describe(h.log().all());
    TestStream* stream = client->openStream();
    ASSERT_TRUE(QUIC_SUCCEEDED(stream->start()));
    ASSERT_EQ(stream->send("ping"), QUIC_STATUS_PENDING);
    ASSERT_TRUE(
        h.log().waitUntil([&](const std::vector<RecordedEvent>&) { return stream->received() == "ping"; }));

    auto* connection = handleAs<Connection>(client->handle(), HandleType::Connection);
    ASSERT_NE(connection, nullptr);
    std::vector<uint8_t> reset{0x40 | 0x1f};
    reset.resize(1 + kResetFillerBytes, 0xa5);
    bool haveToken = false;
    connection->worker->runSync([&] {
        ngtcp2_conn* conn = connection->ngtcp2Conn();
        std::vector<ngtcp2_cid_token> ids(ngtcp2_conn_get_num_active_dcid(conn));
        ngtcp2_conn_get_active_dcid(conn, ids.data());
        for (const ngtcp2_cid_token& id : ids) {
            if (!id.token_present) continue;
            reset.insert(reset.end(), id.token, id.token + NGTCP2_STATELESS_RESET_TOKENLEN);
            haveToken = true;
            break;
        }
    });
    ASSERT_TRUE(haveToken);
    ASSERT_EQ(connection->injectDatagram(reset.data(), reset.size()), QUIC_STATUS_SUCCESS);

    ASSERT_TRUE(h.log().waitFor(client, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT))
        << describe(h.log().of(client));
    const RecordedEvent end = h.log().first(client, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
    EXPECT_EQ(end.status, QUIC_STATUS_ABORTED);
    EXPECT_FALSE(h.log().has(client, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER));
    ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE));
    const RecordedEvent streamEnd = h.log().first(stream, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE);
    EXPECT_TRUE(streamEnd.connectionShutdown);
    EXPECT_TRUE(streamEnd.connectionClosedRemotely);
    EXPECT_EQ(streamEnd.status, QUIC_STATUS_ABORTED);
    ASSERT_TRUE(h.log().waitFor(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE));
}

} // namespace
} // namespace nalo::transport
