// Connection migration: a client moved to a new local address or port keeps
// its streams byte for byte, a server follows a client whose address changes
// under it (NAT rebinding), a move to a path nobody answers falls back to
// the old one, and a move asked for at the wrong time or to the wrong place
// is refused with its status.
#include "tests/support/quic/lossyRelay.h"
#include "tests/support/quic/quicHarness.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <functional>

namespace nalo::transport_test {
using namespace nalo::testsupport;
namespace {

// Size of each half of the echo payload. MovingEcho builds 2 * 256 KiB = 524288 bytes and splits
// them at offset 262144, so data flows on both sides of the move.
constexpr size_t kHalfBytes = 256 * 1024;
// A failed path validation takes three probe timeouts (about a second each
// before the path has its own RTT sample) before the client moves back.
constexpr std::chrono::seconds kFallbackTimeout{20};

// The predicate ignores the event list and reads the stream's own received bytes. It compares with
// >= because deliveries need not end exactly on the asked size.
bool waitReceived(EventLog& log, TestStream* stream, size_t bytes,
                  std::chrono::milliseconds timeout = kEventTimeout)
{
    return log.waitUntil(
        [&](const std::vector<RecordedEvent>&) { return stream->received().size() >= bytes; }, timeout);
}

// Sums three kinds of closing event, so one closure can count more than once: a shutdown started
// by the peer and then completed gives 2. Compare the result with zero only; it covers what has
// been logged up to the call.
size_t shutdownEvents(EventLog& log, const void* owner)
{
    return log.count(owner, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT) +
           log.count(owner, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER) +
           log.count(owner, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE);
}

// An echo stream carrying half its payload before the move and half after.
class MovingEcho {
public:
    // Keeps a reference to the harness, which must therefore outlive this object; the tests
    // declare the harness first.
    explicit MovingEcho(Harness& h) : h_(h), payload_(patternBytes(2 * kHalfBytes, 7)) {}

    // Has to run before finish(), which uses the stream opened here. A failing ASSERT returns from
    // this function alone, not from the test, so callers check HasFatalFailure() before going on.
    void open(TestConnection* client)
    {
        client_ = client;
        stream_ = client->openStream();
        ASSERT_TRUE(QUIC_SUCCEEDED(stream_->start()));
        // Sent without FIN, so the stream is still open for sending when the address changes.
        ASSERT_EQ(stream_->send(payload_.substr(0, kHalfBytes)), QUIC_STATUS_PENDING);
        // Waiting for the whole first half to come back places the move between the halves, on a
        // connection already proven to carry data both ways.
        ASSERT_TRUE(waitReceived(h_.log(), stream_, kHalfBytes)) << describe(h_.log().of(client_));
    }
    void finish(std::chrono::milliseconds timeout = kEventTimeout)
    {
        // Takes bytes 262144 to the end. The FIN ends the client's direction, which the stream
        // needs before it can shut down completely.
        ASSERT_EQ(stream_->send(payload_.substr(kHalfBytes), QUIC_SEND_FLAG_FIN), QUIC_STATUS_PENDING);
        // Shutdown completion is the stream's last event, so the received bytes and the send
        // counters are final when they are checked below.
        ASSERT_TRUE(h_.log().waitFor(stream_, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE, timeout))
            << describe(h_.log().of(stream_));
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of half a
        // megabyte each.
        EXPECT_TRUE(stream_->received() == payload_) << "echoed bytes differ from what was sent";
        EXPECT_EQ(stream_->sendsCanceled(), 0u);
    }

private:
    Harness& h_;
    std::string payload_;
    TestConnection* client_ = nullptr;
    TestStream* stream_ = nullptr;
};

// Returned by value, so a test can still change the settings before starting the server, as
// MoveRefused does.
ServerOptions echoServer()
{
    ServerOptions server;
    server.behaviour.peerStreams.echo = true;
    return server;
}

struct MoveCase {
    const char* name;
    const char* address; // the new local address; port 0: a new ephemeral port
};
// GoogleTest finds this overload by argument-dependent lookup. Without it the parameter would be
// printed as raw bytes, including pointer values that can change between runs.
void PrintTo(const MoveCase& c, std::ostream* os)
{
    *os << c.name;
}

class ClientMoves : public ::testing::TestWithParam<MoveCase> {};

TEST_P(ClientMoves, MidStreamKeepsEveryByteAndTellsBothEnds)
{
    Harness h;
    const uint16_t port = h.startServer(echoServer());
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));
    // Taken before the move, so the address event awaited later must belong to this same
    // connection and not to a new one.
    TestConnection* server = h.waitServerConnection();
    ASSERT_NE(server, nullptr);
    MovingEcho echo(h);
    echo.open(client);
    if (HasFatalFailure()) return;
    const std::string before = addressText(client->localAddress());

    // Port 0 leaves the choice of port to the system. In the ToAnotherPort case the port is the
    // part expected to differ.
    ASSERT_EQ(client->moveTo(ipv4Address(GetParam().address, 0)), QUIC_STATUS_SUCCESS);
    const std::string after = addressText(client->localAddress());
    EXPECT_NE(after, before);
    EXPECT_EQ(after.rfind(std::string(GetParam().address) + ":", 0), 0u) << after;
    ASSERT_TRUE(h.log().waitFor(client, QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED));
    EXPECT_EQ(h.log().first(client, QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED).bytes, after);

    echo.finish();
    // The server saw its client at the new address.
    ASSERT_TRUE(h.log().waitFor(server, QUIC_CONNECTION_EVENT_PEER_ADDRESS_CHANGED));
    // Client and server talk directly here, so the peer address the server reports must equal the
    // client's local one, port included. Through a relay this comparison would not hold.
    EXPECT_EQ(h.log().first(server, QUIC_CONNECTION_EVENT_PEER_ADDRESS_CHANGED).bytes, after);
    // One connection throughout: nothing closed, no second handshake.
    EXPECT_EQ(shutdownEvents(h.log(), client), 0u) << describe(h.log().of(client));
    EXPECT_EQ(h.log().count(client, QUIC_CONNECTION_EVENT_CONNECTED), 1u);
    EXPECT_EQ(h.serverConnectionCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Migration, ClientMoves,
                         ::testing::Values(MoveCase{"ToAnotherAddress", "127.0.0.2"},
                                           MoveCase{"ToAnotherPort", "127.0.0.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Migration, TwoMovesInARowEndOnTheLastAddress)
{
    Harness h;
    const uint16_t port = h.startServer(echoServer());
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));
    MovingEcho echo(h);
    echo.open(client);
    if (HasFatalFailure()) return;
    ASSERT_EQ(client->moveTo(ipv4Address("127.0.0.2", 0)), QUIC_STATUS_SUCCESS);
    // Issued straight after the first move, with no data exchanged by the test and no event
    // awaited in between, so a move must be accepted while the previous one is still fresh.
    ASSERT_EQ(client->moveTo(ipv4Address("127.0.0.3", 0)), QUIC_STATUS_SUCCESS);
    // Both moves must be reported, even though the first address is given up at once.
    ASSERT_TRUE(h.log().waitForCount(client, QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED, 2));
    echo.finish();
    EXPECT_EQ(addressText(client->localAddress()).rfind("127.0.0.3:", 0), 0u);
    EXPECT_EQ(shutdownEvents(h.log(), client), 0u) << describe(h.log().of(client));
}

TEST(Migration, ServerFollowsANatRebinding)
{
    Harness h;
    const uint16_t port = h.startServer(echoServer());
    // The relay is here for its place between the two ends: rebind() can change the address the
    // server sees without the client taking part.
    LossyRelay relay(port, LossProfile{0.0, 0.0, 0.0, 1});
    TestConnection* client = h.connect(h.clientConfiguration(), relay.port());
    ASSERT_TRUE(h.waitConnected(client));
    TestConnection* server = h.waitServerConnection();
    ASSERT_NE(server, nullptr);
    MovingEcho echo(h);
    echo.open(client);
    if (HasFatalFailure()) return;

    // Done between the halves, so it is the traffic of the second half that shows the server the
    // new address.
    relay.rebind();
    echo.finish();
    ASSERT_TRUE(h.log().waitFor(server, QUIC_CONNECTION_EVENT_PEER_ADDRESS_CHANGED));
    EXPECT_EQ(relay.stats().rebinds, 1u);
    // The client itself never moved.
    EXPECT_FALSE(h.log().has(client, QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED));
    EXPECT_EQ(shutdownEvents(h.log(), client), 0u) << describe(h.log().of(client));
    EXPECT_EQ(shutdownEvents(h.log(), server), 0u) << describe(h.log().of(server));
}

TEST(Migration, MoveToAPathNobodyAnswersFallsBackToTheOldOne)
{
    Harness h;
    const uint16_t port = h.startServer(echoServer());
    LossyRelay relay(port, LossProfile{0.0, 0.0, 0.0, 1});
    // Set before connecting, yet without effect on the handshake and the first half, which leave
    // from another address. It bites once the client moves to 127.0.0.2.
    relay.dropFromClientAddress("127.0.0.2");
    TestConnection* client = h.connect(h.clientConfiguration(), relay.port());
    ASSERT_TRUE(h.waitConnected(client));
    MovingEcho echo(h);
    echo.open(client);
    if (HasFatalFailure()) return;
    // Holds address and port, so the checks below demand a return to the very same local endpoint
    // and not just to the same host address.
    const std::string before = addressText(client->localAddress());

    // Success means that the move was accepted, not that the new path works; that shows only
    // later, when validation fails.
    ASSERT_EQ(client->moveTo(ipv4Address("127.0.0.2", 0)), QUIC_STATUS_SUCCESS);
    // The move is reported, then the move back once validation gave up.
    ASSERT_TRUE(
        h.log().waitForCount(client, QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED, 2, kFallbackTimeout))
        << describe(h.log().of(client));
    // Collected by hand because the order matters: entry 0 is the move away and entry 1 the
    // return. The wait for two events above is what allows both to be indexed.
    std::vector<RecordedEvent> moves;
    for (const RecordedEvent& e : h.log().of(client))
        if (e.type == QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED) moves.push_back(e);
    EXPECT_EQ(moves[0].bytes.rfind("127.0.0.2:", 0), 0u) << moves[0].bytes;
    EXPECT_EQ(moves[1].bytes, before);
    EXPECT_EQ(addressText(client->localAddress()), before);
    // Shows that packets really left from the dropped address, so the fallback was caused by
    // silence on that path.
    EXPECT_GT(relay.stats().blackholed, 0u);

    echo.finish(kFallbackTimeout);
    EXPECT_EQ(shutdownEvents(h.log(), client), 0u) << describe(h.log().of(client));
}

TEST(Migration, AddressSetBeforeStartIsWhereTheClientSendsFrom)
{
    Harness h;
    const uint16_t port = h.startServer(echoServer());
    // Creates the connection without starting it, which leaves room to choose the local address
    // first; connect() would already have started it.
    TestConnection* client = h.newClient();
    ASSERT_EQ(client->setLocalAddress(ipv4Address("127.0.0.2", 0)), QUIC_STATUS_SUCCESS);
    require(client->start(h.clientConfiguration(), "127.0.0.1", port), "ConnectionStart");
    ASSERT_TRUE(h.waitConnected(client));
    EXPECT_EQ(addressText(client->localAddress()).rfind("127.0.0.2:", 0), 0u);
    // Choosing an address before the start is not a move, so no change is reported.
    EXPECT_FALSE(h.log().has(client, QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED));
}

struct RefusalCase {
    const char* name;
    // Calls SetParam(LOCAL_ADDRESS) in the situation under test.
    std::function<QUIC_STATUS(Harness&, TestConnection* connected)> call;
    QUIC_STATUS expected;
    // Last and defaulted, so a case that leaves it out runs against a server that permits
    // migration.
    bool serverMigrationEnabled = true;
};
void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class MoveRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(MoveRefused, WithItsStatusAndTheConnectionGoesOn)
{
    Harness h;
    ServerOptions server = echoServer();
    // Has to be set before startServer(), which receives these options.
    server.settings.migrationEnabled(GetParam().serverMigrationEnabled);
    const uint16_t port = h.startServer(server);
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));
    MovingEcho echo(h);
    echo.open(client); // by then the handshake is confirmed
    if (HasFatalFailure()) return;
    // The call receives the harness as well as the client, since one case acts on the server's
    // connection instead.
    EXPECT_EQ(GetParam().call(h, client), GetParam().expected);
    // The second half travels after the refusal, proving that the refused call left the connection
    // and its stream usable.
    echo.finish();
    EXPECT_FALSE(h.log().has(client, QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED));
    EXPECT_EQ(shutdownEvents(h.log(), client), 0u) << describe(h.log().of(client));
}

INSTANTIATE_TEST_SUITE_P(
    Migration, MoveRefused,
    ::testing::Values(
        RefusalCase{"SameAddressAndPort",
                    [](Harness&, TestConnection* c) { return c->setLocalAddress(c->localAddress()); },
                    QUIC_STATUS_INVALID_PARAMETER},
        RefusalCase{"OtherFamily",
                    [](Harness&, TestConnection* c) {
                        // A valid IPv6 loopback address with port 0, so the family is what clashes
                        // with the connection's IPv4 path.
                        QUIC_ADDR v6{};
                        v6.Ipv6.sin6_family = AF_INET6;
                        v6.Ipv6.sin6_addr = in6addr_loopback;
                        return c->setLocalAddress(v6);
                    },
                    QUIC_STATUS_INVALID_PARAMETER},
        RefusalCase{"NoFamily", [](Harness&, TestConnection* c) { return c->setLocalAddress(QUIC_ADDR{}); },
                    QUIC_STATUS_INVALID_PARAMETER},
        RefusalCase{"ShortBuffer",
                    [](Harness&, TestConnection* c) {
                        // The address itself is one that other tests move to successfully; the
                        // stated length of 4 bytes is what makes the call invalid. It goes through
                        // SetParam directly because the setLocalAddress helper takes no length.
                        const QUIC_ADDR a = ipv4Address("127.0.0.2", 0);
                        return api()->SetParam(c->handle(), QUIC_PARAM_CONN_LOCAL_ADDRESS, 4, &a);
                    },
                    QUIC_STATUS_INVALID_PARAMETER},
        // TEST-NET-1: no interface of this machine has it.
        RefusalCase{
            "AddressNotOnThisMachine",
            [](Harness&, TestConnection* c) { return c->setLocalAddress(ipv4Address("192.0.2.1", 0)); },
            QUIC_STATUS_ADDRESS_NOT_AVAILABLE},
        RefusalCase{"OnTheServerSide",
                    [](Harness& h, TestConnection*) {
                        return h.waitServerConnection()->setLocalAddress(ipv4Address("127.0.0.2", 0));
                    },
                    QUIC_STATUS_INVALID_STATE},
        RefusalCase{
            "ServerDisabledMigration",
            [](Harness&, TestConnection* c) { return c->setLocalAddress(ipv4Address("127.0.0.2", 0)); },
            QUIC_STATUS_INVALID_STATE, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Migration, MoveBeforeTheHandshakeIsRefused)
{
    Harness h;
    // Nothing answers here: the handshake never completes.
    LossyRelay relay(h.startServer(), LossProfile{1.0, 0.0, 0.0, 1});
    TestConnection* client = h.connect(h.clientConfiguration(), relay.port());
    // The same call succeeds before the connection starts, and after the handshake it is a move.
    // In between, with the handshake still under way, it is refused for its timing and not for its
    // address.
    EXPECT_EQ(client->setLocalAddress(ipv4Address("127.0.0.2", 0)), QUIC_STATUS_INVALID_STATE);
    // Confirms that the handshake had still not completed when the call was refused.
    EXPECT_FALSE(h.log().has(client, QUIC_CONNECTION_EVENT_CONNECTED));
}

} // namespace
} // namespace nalo::transport_test
