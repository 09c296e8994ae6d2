// Interop with Debian's ngtcp2 example programs (packages ngtcp2-server and
// ngtcp2-client): our client against gtlsserver, gtlsclient against our server.
#include "tests/support/peerProcess.h"
#include "tests/support/quic/quicHarness.h"

#include <gtest/gtest.h>

namespace nalo::transport_test {
using namespace nalo::testsupport;
namespace {

// The example programs speak HTTP/3 and offer nothing else.
constexpr const char* kH3 = "h3";
// Process start-up and exit bounds; both take milliseconds when healthy.
constexpr std::chrono::seconds kPeerStartTimeout{10};
constexpr std::chrono::seconds kPeerExitTimeout{10};

// Yields an empty string when the program is at neither path, which the tests take as a reason to
// skip.
std::string gtlsServerPath()
{
    return findProgram({"/usr/sbin/gtlsserver", "/usr/bin/gtlsserver"});
}
std::string gtlsClientPath()
{
    return findProgram({"/usr/bin/gtlsclient", "/usr/sbin/gtlsclient"});
}

// Runs gtlsserver for as long as the object lives and learns the port it bound.
class GtlsServer {
public:
    // Port 0 on the command line lets the system choose a free port, which waitUdpPort then finds.
    // The tests treat a resulting port of 0 as a failed start. The server uses the harness's own
    // key and certificate.
    GtlsServer(const std::string& program, Harness& h)
        : process_(program,
                   {"-q", "-d", h.dir().path(), "--timeout=10s", "127.0.0.1", "0", h.certs().keyFile,
                    h.certs().certFile},
                   h.dir().file("gtlsserver.log")),
          port_(process_.waitUdpPort(kPeerStartTimeout))
    {}
    uint16_t port() const { return port_; }
    PeerProcess& process() { return process_; }

private:
    // Must stay declared before port_: members are initialised in declaration order, and port_ is
    // obtained from the running process.
    PeerProcess process_;
    uint16_t port_;
};

// Covers the full life of one connection: handshake, agreed protocol, ticket, orderly close.
TEST(Interop, OurClientHandshakesWithGtlsServerAndGetsTicket)
{
    const std::string program = gtlsServerPath();
    if (program.empty()) GTEST_SKIP() << "gtlsserver not installed (package ngtcp2-server)";
    Harness h;
    GtlsServer server(program, h);
    ASSERT_NE(server.port(), 0) << server.process().log();

    ClientOptions options;
    options.alpns = {kH3};
    // An HTTP/3 server refuses a client that cannot take its three control streams.
    options.settings.peerUnidiStreamCount(3);
    TestConnection* client = h.connect(h.clientConfiguration(options), server.port());
    ASSERT_TRUE(h.log().waitFor(client, QUIC_CONNECTION_EVENT_CONNECTED)) << describe(h.log().of(client));
    // The bytes of a CONNECTED event hold the negotiated ALPN.
    EXPECT_EQ(h.log().first(client, QUIC_CONNECTION_EVENT_CONNECTED).bytes, kH3);
    // The ticket is awaited separately because TLS 1.3 servers send it after the handshake, so
    // CONNECTED alone does not imply it has arrived.
    ASSERT_TRUE(h.log().waitFor(client, QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED))
        << describe(h.log().of(client));
    EXPECT_FALSE(client->lastTicket().empty());
    client->shutdown();
    ASSERT_TRUE(h.log().waitFor(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE));
}

// The first connection only fetches a ticket and is closed completely. The second offers that
// ticket, and the client must report its session as resumed.
TEST(Interop, OurClientResumesWithGtlsServerTicket)
{
    const std::string program = gtlsServerPath();
    if (program.empty()) GTEST_SKIP() << "gtlsserver not installed (package ngtcp2-server)";
    Harness h;
    GtlsServer server(program, h);
    ASSERT_NE(server.port(), 0) << server.process().log();
    ClientOptions options;
    options.alpns = {kH3};
    // An HTTP/3 server refuses a client that cannot take its three control streams.
    options.settings.peerUnidiStreamCount(3);
    // Shared by both connections, so they offer the same ALPN and settings.
    HQUIC configuration = h.clientConfiguration(options);

    TestConnection* first = h.connect(configuration, server.port());
    ASSERT_TRUE(h.log().waitFor(first, QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED))
        << describe(h.log().of(first));
    const std::string ticket = first->lastTicket();
    first->shutdown();
    ASSERT_TRUE(h.log().waitFor(first, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE));

    TestConnection* second = h.newClient();
    // Has to precede start, which sends the handshake message that offers the ticket.
    ASSERT_EQ(api()->SetParam(second->handle(), QUIC_PARAM_CONN_RESUMPTION_TICKET,
                              static_cast<uint32_t>(ticket.size()), ticket.data()),
              QUIC_STATUS_SUCCESS);
    ASSERT_TRUE(QUIC_SUCCEEDED(second->start(configuration, "127.0.0.1", server.port())));
    ASSERT_TRUE(h.log().waitFor(second, QUIC_CONNECTION_EVENT_CONNECTED)) << describe(h.log().of(second));
    EXPECT_TRUE(h.log().first(second, QUIC_CONNECTION_EVENT_CONNECTED).sessionResumed);
}

// The roles are reversed: our server accepts the external client, closes as soon as it is
// connected, and the client's exit and log confirm the other side's view.
TEST(Interop, GtlsClientHandshakesWithOurServer)
{
    const std::string program = gtlsClientPath();
    if (program.empty()) GTEST_SKIP() << "gtlsclient not installed (package ngtcp2-client)";
    Harness h;
    ServerOptions server;
    server.alpns = {kH3};
    // Once connected, close from our side: that is what ends the client.
    server.behaviour.hook = [](TestConnection& connection, QUIC_CONNECTION_EVENT* event) {
        // Runs on each connection event but acts only on CONNECTED. Error code 0 closes the
        // connection without signalling a failure.
        if (event->Type == QUIC_CONNECTION_EVENT_CONNECTED)
            connection.shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
        return QUIC_STATUS_SUCCESS;
    };
    const uint16_t port = h.startServer(server);

    PeerProcess client(
        program, {"--no-quic-dump", "--no-http-dump", "--timeout=5s", "127.0.0.1", std::to_string(port)},
        h.dir().file("gtlsclient.log"));
    // The wait includes the start-up of the client process, hence the longer bound. If no
    // connection comes, the client's log is printed.
    TestConnection* serverConn = h.waitServerConnection(0, kPeerStartTimeout);
    ASSERT_NE(serverConn, nullptr) << client.log();
    ASSERT_TRUE(h.log().waitFor(serverConn, QUIC_CONNECTION_EVENT_CONNECTED))
        << describe(h.log().of(serverConn));
    EXPECT_EQ(h.log().first(serverConn, QUIC_CONNECTION_EVENT_CONNECTED).bytes, kH3);
    ASSERT_TRUE(h.log().waitFor(serverConn, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE));

    // An empty result means the process was still running at the timeout. The exit code itself is
    // not checked.
    ASSERT_TRUE(client.waitExit(kPeerExitTimeout).has_value()) << "gtlsclient did not exit after our close";
    // Read after the exit, so the client has written everything the searches below look for.
    const std::string log = client.log();
    // Prints at most the first 4000 characters on failure, to keep the test output readable.
    EXPECT_NE(log.find("QUIC handshake has completed"), std::string::npos) << log.substr(0, 4000);
    EXPECT_NE(log.find("Negotiated ALPN is h3"), std::string::npos);
}

} // namespace
} // namespace nalo::transport_test
