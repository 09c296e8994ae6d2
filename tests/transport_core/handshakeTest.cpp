// Handshake over loopback: address families, ALPN, certificates, resumption.
#include "tests/transport_core/loopbackFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace transport_test;

namespace {

// Pairs the host the client dials with the address family the server listens on. A literal address
// has to belong to that family, while "localhost" may resolve to either loopback address, so its
// case leaves the family unspecified.
struct TargetCase {
    const char* host;
    QUIC_ADDRESS_FAMILY listenFamily;
};

class HandshakeTargets : public ::testing::TestWithParam<TargetCase> {};

// The client trusts the server's own CA and leaves validation on, so reaching CONNECTED also shows
// that the certificate passed for the dialled host.
TEST_P(HandshakeTargets, ConnectsWithNegotiatedAlpnAndVerifiedCertificate)
{
    ServerOptions so;
    so.family = GetParam().listenFamily;
    EchoServer server(so);
    ClientOptions co;
    co.caFile = server.caFile();
    RecordingClient client(co);
    // PENDING only means the start was accepted; whether the handshake succeeded is learned later
    // from the recorded events, hence the wait that follows.
    ASSERT_EQ(client.start(GetParam().host, server.port()), QUIC_STATUS_PENDING);
    ASSERT_TRUE(client.waitConnected());
    EXPECT_EQ(client.alpn, kAlpn);
    // The listener saw the client's ALPN list in TLS wire format.
    EXPECT_EQ(server.lastClientAlpnList(), std::string(1, char(std::strlen(kAlpn))) + kAlpn);

    char alpn[64];
    // In and out: the buffer's capacity going in, the bytes written coming out. The ALPN carries
    // no terminating NUL, so the string below is built from this length.
    uint32_t len = sizeof(alpn);
    ASSERT_EQ(api()->GetParam(client.connection(), QUIC_PARAM_TLS_NEGOTIATED_ALPN, &len, alpn),
              QUIC_STATUS_SUCCESS);
    EXPECT_EQ(std::string(alpn, len), kAlpn);

    QUIC_STATISTICS stats{};
    // Must be set again, because the previous GetParam left the ALPN's length here, which is far
    // too small for the statistics struct.
    len = sizeof(stats);
    ASSERT_EQ(api()->GetParam(client.connection(), QUIC_PARAM_CONN_STATISTICS, &len, &stats),
              QUIC_STATUS_SUCCESS);
    EXPECT_GT(stats.Send.TotalBytes, 0u);
    EXPECT_GT(stats.Recv.TotalBytes, 0u);
    EXPECT_GT(stats.Rtt, 0u);

    api()->ConnectionShutdown(client.connection(), QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
    ASSERT_TRUE(client.waitShutdownComplete());
    std::lock_guard<std::mutex> lock(client.mutex());
    // App-initiated: no SHUTDOWN_INITIATED_* event, SHUTDOWN_COMPLETE last.
    EXPECT_EQ(client.events.front(), QUIC_CONNECTION_EVENT_CONNECTED);
    EXPECT_EQ(client.events.back(), QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE);
    EXPECT_EQ(std::count(client.events.begin(), client.events.end(),
                         QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT),
              0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, HandshakeTargets,
                         ::testing::Values(TargetCase{"127.0.0.1", QUIC_ADDRESS_FAMILY_INET},
                                           TargetCase{"::1", QUIC_ADDRESS_FAMILY_INET6},
                                           TargetCase{"localhost", QUIC_ADDRESS_FAMILY_UNSPEC}));

// With trustCa false the client gets no CA file but still validates, so the server's chain ends in
// an unknown issuer. The expected status is compared with the one recorded from the transport's
// shutdown.
struct CertFailureCase {
    const char* name;
    bool trustCa;
    std::vector<std::string> certNames;
    QUIC_STATUS expected;
    // Start of the certificate's validity relative to now. The default of -1 hour (-3600 s) makes
    // it already valid, so cases that omit it fail only for their own reason.
    std::chrono::seconds notBeforeOffset = std::chrono::hours(-1);
};

class CertificateFailures : public ::testing::TestWithParam<CertFailureCase> {};

// Waits for the end of the connection rather than for CONNECTED, since a refused certificate must
// never produce that event.
TEST_P(CertificateFailures, ReportedAsTransportShutdownAndNeverConnected)
{
    ServerOptions so;
    so.certNames = GetParam().certNames;
    so.certNotBeforeOffset = GetParam().notBeforeOffset;
    EchoServer server(so);
    ClientOptions co;
    if (GetParam().trustCa) co.caFile = server.caFile();
    RecordingClient client(co);
    ASSERT_EQ(client.start("127.0.0.1", server.port()), QUIC_STATUS_PENDING);
    ASSERT_TRUE(client.waitShutdownComplete());
    std::lock_guard<std::mutex> lock(client.mutex());
    EXPECT_FALSE(client.connected);
    EXPECT_EQ(client.transportStatus, GetParam().expected);
    EXPECT_EQ(client.events.back(), QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE);
}

// Each case breaks one thing: UnknownCa keeps matching names but withholds the CA, WrongHost
// trusts the CA but names another host, and NotYetValid has both right with a validity that starts
// 24 hours ahead.
INSTANTIATE_TEST_SUITE_P(
    Loopback, CertificateFailures,
    ::testing::Values(
        CertFailureCase{"UnknownCa", false, {"localhost", "127.0.0.1"}, QUIC_STATUS_TLS_ALERT(48)},
        CertFailureCase{"WrongHost", true, {"elsewhere.test"}, QUIC_STATUS_BAD_CERTIFICATE},
        // A device whose clock lags is told the certificate is not valid
        // (certificate_expired), not that it names another host.
        CertFailureCase{"NotYetValid",
                        true,
                        {"localhost", "127.0.0.1"},
                        QUIC_STATUS_EXPIRED_CERTIFICATE,
                        std::chrono::hours(24)}),
    [](const auto& info) { return std::string(info.param.name); });

// No CA file is given, the same setup that fails as UnknownCa above; only noValidation lets it
// connect.
TEST(Handshake, NoValidationAcceptsUntrustedServer)
{
    EchoServer server;
    ClientOptions co;
    co.noValidation = true;
    RecordingClient client(co);
    ASSERT_EQ(client.start("127.0.0.1", server.port()), QUIC_STATUS_PENDING);
    EXPECT_TRUE(client.waitConnected());
}

// The CA is trusted here so that a certificate failure cannot be what ends the connection, leaving
// the server's rejection as the cause.
TEST(Handshake, RejectedConnectionIsRefused)
{
    ServerOptions so;
    so.rejectConnections = true;
    EchoServer server(so);
    ClientOptions co;
    co.caFile = server.caFile();
    RecordingClient client(co);
    ASSERT_EQ(client.start("127.0.0.1", server.port()), QUIC_STATUS_PENDING);
    ASSERT_TRUE(client.waitShutdownComplete());
    std::lock_guard<std::mutex> lock(client.mutex());
    EXPECT_FALSE(client.connected);
    EXPECT_EQ(client.transportStatus, QUIC_STATUS_CONNECTION_REFUSED);
}

TEST(Handshake, TicketFromServerResumesNextConnection)
{
    ServerOptions so;
    so.sendTicket = true;
    EchoServer server(so);
    ClientOptions co;
    co.caFile = server.caFile();
    std::vector<uint8_t> ticket;
    {
        RecordingClient first(co);
        ASSERT_EQ(first.start("localhost", server.port()), QUIC_STATUS_PENDING);
        // Also stops on shutdown, so a failed connection ends the wait at once; the assertion on
        // tickets then tells the two outcomes apart.
        ASSERT_TRUE(first.waitFor([&] { return !first.tickets.empty() || first.shutdownComplete; }));
        std::lock_guard<std::mutex> lock(first.mutex());
        ASSERT_FALSE(first.tickets.empty());
        // Copied out under the lock because the first client is destroyed at the end of this
        // scope, before the ticket is used.
        ticket = first.tickets.front();
        auto connectedAt =
            std::find(first.events.begin(), first.events.end(), QUIC_CONNECTION_EVENT_CONNECTED);
        auto ticketAt = std::find(first.events.begin(), first.events.end(),
                                  QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED);
        // Compares positions in the event list. Had CONNECTED not been recorded, its iterator
        // would be end() and this would fail too.
        EXPECT_LT(connectedAt, ticketAt);
    }
    co.ticket = ticket;
    RecordingClient second(co);
    ASSERT_EQ(second.start("localhost", server.port()), QUIC_STATUS_PENDING);
    ASSERT_TRUE(second.waitConnected());
    std::lock_guard<std::mutex> lock(second.mutex());
    EXPECT_TRUE(second.resumed);
    // The server got its ticket data back in RESUMED (raised before CONNECTED).
    EXPECT_EQ(server.waitResumedState(), EchoServer::kTicketState);
}

TEST(Handshake, UnreachablePortReportsTransportShutdown)
{
    uint16_t deadPort;
    {
        EchoServer server; // borrow a port that is free once it is gone
        deadPort = server.port();
    }
    ClientOptions co;
    co.noValidation = true;
    RecordingClient client(co);
    // Nobody listens on the port, yet the start still returns PENDING; the failure only shows up
    // in the shutdown events.
    ASSERT_EQ(client.start("127.0.0.1", deadPort), QUIC_STATUS_PENDING);
    ASSERT_TRUE(client.waitShutdownComplete());
    std::lock_guard<std::mutex> lock(client.mutex());
    EXPECT_FALSE(client.connected);
    EXPECT_EQ(client.transportStatus, QUIC_STATUS_UNREACHABLE);
}

// Bad arguments are refused by the call itself, so there is no event to wait for. Each call spoils
// one argument: port 0, a null host, then 77 as the third argument. One client serves all three,
// as no attempt gets under way.
TEST(Handshake, StartArgumentErrors)
{
    ClientOptions co;
    co.noValidation = true;
    RecordingClient client(co);
    EXPECT_EQ(client.start("127.0.0.1", 0), QUIC_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client.start(nullptr, 443), QUIC_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client.start("127.0.0.1", 443, 77), QUIC_STATUS_INVALID_PARAMETER);
}

} // namespace
