// Closing handles: from an app thread, inside callbacks (re-entrant final
// events with AppCloseInProgress), and shutting down before the handshake ends.
#include "tests/support/quic/quicHarness.h"
#include "tests/support/uniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace nalo::transport_test {
using namespace nalo::testsupport;
namespace {

// A bound UDP socket nobody reads: handshakes towards it never progress.
struct BlackHole {
    // Owns the socket, so destroying the BlackHole closes it and frees the port;
    // HandshakeNeverCompletes uses this to get a port with no listener.
    UniqueFd fd;
    uint16_t port = 0;
    BlackHole() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        // Zeroed, so sin_port is 0 and the kernel picks a free port at bind; tests running side by
        // side do not compete for a fixed number.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        // getsockname reads this as the buffer size and writes back the size used.
        socklen_t length = sizeof address;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        // The kernel returns the port in network byte order, while the harness takes it in host
        // order.
        port = ntohs(address.sin_port);
    }
};

// Parameter: whether a live stream with unacknowledged data is open at the close.
class ConnectionCloseOnAppThread : public ::testing::TestWithParam<bool> {};

TEST_P(ConnectionCloseOnAppThread, DeliversFinalEventsBeforeReturning)
{
    const bool withStream = GetParam();
    Harness h;
    const uint16_t port = h.startServer();
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));
    TestStream* stream = nullptr;
    if (withStream) {
        stream = client->openStream();
        ASSERT_TRUE(QUIC_SUCCEEDED(stream->start()));
        // Waiting for the start to complete makes sure the close meets a stream that is really
        // live.
        ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_START_COMPLETE));
        // 200000 bytes are queued and the close follows at once, so data is still unacknowledged
        // when the handle goes away.
        ASSERT_EQ(stream->send(patternBytes(200000, 3)), QUIC_STATUS_PENDING);
    }

    client->closeHandleOnly(); // live connection (and stream, with unacknowledged data)

    // Everything final was delivered from inside Close, in order.
    const RecordedEvent connDone = h.log().first(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE);
    // The log is read without waiting: if the final event came after Close returned, this check
    // could fail. A sequence number of 0 stands for an event that was not recorded.
    ASSERT_NE(connDone.seq, 0u) << describe(h.log().all());
    EXPECT_TRUE(connDone.appCloseInProgress);
    EXPECT_EQ(h.log().of(client).back().type, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE)
        << describe(h.log().of(client));
    if (withStream) {
        const RecordedEvent streamDone = h.log().first(stream, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE);
        ASSERT_NE(streamDone.seq, 0u) << describe(h.log().all());
        // The stream has to finish before its connection, since the connection's final event is
        // the last one its owner may see.
        EXPECT_LT(streamDone.seq, connDone.seq);
        EXPECT_TRUE(streamDone.connectionShutdown);
        // Each accepted send must have completed by now, because its buffer belongs to the
        // transport until SEND_COMPLETE.
        EXPECT_EQ(stream->sendsCompleted(), stream->sendsAccepted());
    }
    const auto eventsOfClosed = [&] {
        return h.log().of(client).size() + (stream ? h.log().of(stream).size() : 0);
    };
    // Taken right after the close as the baseline; the whole handshake of the second client then
    // gives late events time to show up.
    const size_t eventsAtClose = eventsOfClosed();

    // The server notices nothing (silent close); a second client still works,
    // and by the time it is through, nothing more arrived for the closed one.
    TestConnection* other = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(other));
    EXPECT_EQ(eventsOfClosed(), eventsAtClose);
}

INSTANTIATE_TEST_SUITE_P(TransportClose, ConnectionCloseOnAppThread, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithLiveStream" : "NoStreams";
                         });

// Closing from inside CONNECTED delivers SHUTDOWN_COMPLETE while the outer callback is still on
// the stack. The hook is therefore entered again, and its check on the event type keeps it from
// closing a second time.
TEST(TransportClose, ConnectionCloseInsideCallbackIsInlineAndFinal)
{
    Harness h;
    const uint16_t port = h.startServer();
    ConnectionBehaviour behaviour;
    behaviour.hook = [](TestConnection& connection, QUIC_CONNECTION_EVENT* event) {
        if (event->Type == QUIC_CONNECTION_EVENT_CONNECTED) connection.closeHandleOnly();
        return QUIC_STATUS_SUCCESS;
    };
    TestConnection* client = h.connect(h.clientConfiguration(), port, "127.0.0.1", behaviour);
    ASSERT_TRUE(h.log().waitFor(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE)) << describe(h.log().all());
    EXPECT_EQ(client->handle(), nullptr);
    const auto events = h.log().of(client);
    // Exactly two events: closing the handle directly skips the SHUTDOWN_INITIATED events that
    // would come before an ordinary end.
    ASSERT_EQ(events.size(), 2u) << describe(events);
    EXPECT_EQ(events[0].type, QUIC_CONNECTION_EVENT_CONNECTED);
    EXPECT_EQ(events[1].type, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE);
    EXPECT_TRUE(events[1].appCloseInProgress);
}

TEST(TransportClose, ConnectionCloseInShutdownCompleteIsTheIntendedPath)
{
    Harness h;
    const uint16_t port = h.startServer();
    ConnectionBehaviour behaviour;
    behaviour.closeOnShutdownComplete = true;
    TestConnection* client = h.connect(h.clientConfiguration(), port, "127.0.0.1", behaviour);
    ASSERT_TRUE(h.waitConnected(client));
    client->shutdown();
    ASSERT_TRUE(h.log().waitFor(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE));
    // The close runs inside that callback, after the event was recorded.
    ASSERT_TRUE(client->waitCallbacksIdle());
    EXPECT_EQ(client->handle(), nullptr);
    const RecordedEvent done = h.log().first(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE);
    // Here the shutdown finished first and the close followed from its callback, so the event was
    // not produced by a close; in the tests that close a live handle the flag is true.
    EXPECT_FALSE(done.appCloseInProgress);
    EXPECT_TRUE(done.handshakeCompleted);
    EXPECT_EQ(h.log().count(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE), 1u);
}

TEST(TransportClose, StreamCloseInsideItsReceiveCallbackAbortsBothDirections)
{
    Harness h;
    ServerOptions server;
    // The stream is closed while its own RECEIVE is being delivered, so the rest of its events
    // arrive nested in this callback. The hook does not touch the stream after close.
    server.behaviour.peerStreams.hook = [](TestStream& stream, QUIC_STREAM_EVENT* event) {
        if (event->Type == QUIC_STREAM_EVENT_RECEIVE) stream.close();
        return QUIC_STATUS_SUCCESS;
    };
    const uint16_t port = h.startServer(server);
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));
    TestConnection* serverConn = h.waitServerConnection();

    TestStream* stream = client->openStream();
    ASSERT_TRUE(QUIC_SUCCEEDED(stream->start()));
    ASSERT_EQ(stream->send("close me"), QUIC_STATUS_PENDING);

    TestStream* peer = serverConn->waitPeerStream();
    ASSERT_NE(peer, nullptr);
    // close runs on a transport thread in this test, so the app thread has to wait for the final
    // event before it reads the peer's log.
    ASSERT_TRUE(h.log().waitFor(peer, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE)) << describe(h.log().of(peer));
    const auto peerEvents = h.log().of(peer);
    EXPECT_EQ(peerEvents.back().type, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE);
    EXPECT_TRUE(peerEvents.back().appCloseInProgress);
    EXPECT_EQ(h.log().count(peer, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE), 1u);

    ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE)) << describe(h.log().of(stream));
    // The client sees the server's close as an abort of the server's send direction. Code 0 is
    // expected because close takes no error code from the app.
    EXPECT_TRUE(h.log().has(stream, QUIC_STREAM_EVENT_PEER_SEND_ABORTED)) << describe(h.log().of(stream));
    EXPECT_EQ(h.log().first(stream, QUIC_STREAM_EVENT_PEER_SEND_ABORTED).errorCode, 0u);
    // The client's send completes too, whether its data was delivered or cut off by the abort.
    EXPECT_EQ(stream->sendsCompleted(), stream->sendsAccepted());
}

TEST(TransportClose, StreamCloseOnAppThreadOfLiveStreamEndsIt)
{
    Harness h;
    const uint16_t port = h.startServer();
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));
    TestStream* stream = client->openStream();
    ASSERT_TRUE(QUIC_SUCCEEDED(stream->start()));
    ASSERT_EQ(stream->send(patternBytes(100000, 4)), QUIC_STATUS_PENDING);

    // Called from the app thread, close returns after the stream's final event, so the log and the
    // counters can be read straight away with no wait.
    stream->close();
    const auto events = h.log().of(stream);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE) << describe(events);
    EXPECT_EQ(stream->sendsCompleted(), stream->sendsAccepted());

    // The connection carries on.
    TestStream* next = client->openStream();
    // A new stream on the same connection must still start, which shows that closing one stream
    // ends that stream and not the connection.
    ASSERT_TRUE(QUIC_SUCCEEDED(next->start()));
    ASSERT_TRUE(h.log().waitFor(next, QUIC_STREAM_EVENT_START_COMPLETE));
    EXPECT_EQ(h.log().first(next, QUIC_STREAM_EVENT_START_COMPLETE).status, QUIC_STATUS_SUCCESS);
}

// The server echoes what it receives, so it has sends of its own outstanding when the client shuts
// the connection down. Each round uses a new connection and meets the shutdown at a slightly
// different moment.
TEST(TransportClose, PeerCloseCompletesSendsStillPending)
{
    // Enough rounds that the close lands while echo sends are queued, in flight
    // or blocked on flow control.
    constexpr int kRounds = 20;
    Harness h;
    ServerOptions server;
    server.behaviour.peerStreams.echo = true;
    const uint16_t port = h.startServer(server);
    HQUIC configuration = h.clientConfiguration();
    for (int i = 0; i < kRounds; ++i) {
        TestConnection* client = h.connect(configuration, port);
        ASSERT_TRUE(h.waitConnected(client)) << "round " << i;
        // Server connections add up over the rounds in one harness, so index i picks the one that
        // belongs to this round's client.
        TestConnection* serverConn = h.waitServerConnection(static_cast<size_t>(i));
        TestStream* stream = client->openStream();
        ASSERT_TRUE(QUIC_SUCCEEDED(stream->start()));
        ASSERT_EQ(stream->send(patternBytes(200000, static_cast<uint32_t>(i))), QUIC_STATUS_PENDING);
        TestStream* peer = serverConn->waitPeerStream();
        ASSERT_NE(peer, nullptr);
        // The first RECEIVE shows that data has reached the echoing side. Waiting for the whole
        // echo would leave no pending sends for the shutdown to complete.
        ASSERT_TRUE(h.log().waitFor(peer, QUIC_STREAM_EVENT_RECEIVE));
        client->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
        // Both sides must be finished before the counters are compared, or a completion still on
        // its way would look like a lost one.
        ASSERT_TRUE(h.log().waitFor(serverConn, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE)) << "round " << i;
        ASSERT_TRUE(h.log().waitFor(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE)) << "round " << i;
        // Every send accepted on either side got its one SEND_COMPLETE.
        EXPECT_EQ(peer->sendsCompleted(), peer->sendsAccepted()) << "round " << i;
        EXPECT_EQ(stream->sendsCompleted(), stream->sendsAccepted()) << "round " << i;
        EXPECT_EQ(h.log().count(peer, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE), 1u) << "round " << i;
    }
}

// Parameter: whether the peer answers (the shutdown then races a handshake
// under way) or nothing does (it can only end one that never progresses).
class ShutdownDuringHandshake : public ::testing::TestWithParam<bool> {};

TEST_P(ShutdownDuringHandshake, Completes)
{
    const bool liveServer = GetParam();
    Harness h;
    BlackHole hole;
    // The black hole is bound in both cases but its port is used just when no server is wanted.
    const uint16_t port = liveServer ? h.startServer() : hole.port;
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    // Follows connect directly with no waitConnected, so the handshake is at most under way.
    client->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 3);
    client->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 4); // second one: no-op
    ASSERT_TRUE(h.log().waitFor(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE)) << describe(h.log().all());
    const auto events = h.log().of(client);
    EXPECT_EQ(events.back().type, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE) << describe(events);
    // Two shutdown calls must still give a single final event, with or without a peer that
    // answers.
    EXPECT_EQ(h.log().count(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE), 1u) << describe(events);
    if (!liveServer) {
        // A loaded machine may let a live handshake finish first; the black hole never does.
        ASSERT_EQ(events.size(), 1u) << describe(events);
        // One event means there was no CONNECTED before it, and the flag in the final event has to
        // agree.
        EXPECT_FALSE(events[0].handshakeCompleted);
    }
}

INSTANTIATE_TEST_SUITE_P(TransportClose, ShutdownDuringHandshake, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "LiveServer" : "SilentPeer";
                         });

// Parameter: whether an opened, never-started stream is closed first.
class CloseOfNeverStartedConnection : public ::testing::TestWithParam<bool> {};

// newClient opens a connection without starting it, so nothing has gone out on the network and the
// close has no peer to deal with. The log is read right after each close, with no wait.
TEST_P(CloseOfNeverStartedConnection, IsSilentAndFinal)
{
    Harness h;
    TestConnection* client = h.newClient();
    TestStream* stream = nullptr;
    if (GetParam()) {
        stream = client->openStream(); // opened, never started: no events
        stream->close();
        EXPECT_TRUE(h.log().of(stream).empty()) << describe(h.log().of(stream));
    }
    client->closeHandleOnly();
    // The other half of the contract: a connection that was never started must not claim to have
    // connected.
    EXPECT_FALSE(h.log().has(client, QUIC_CONNECTION_EVENT_CONNECTED));
    // The handle's one final event still comes, from inside the close.
    EXPECT_EQ(h.log().count(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE), 1u)
        << describe(h.log().of(client));
}

INSTANTIATE_TEST_SUITE_P(TransportClose, CloseOfNeverStartedConnection, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithUnstartedStream" : "Bare";
                         });

// A send on an unstarted stream is accepted and held. Closing the stream must still complete it,
// marked as canceled, so that the app gets its buffer back.
TEST(TransportClose, SendsOnNeverStartedStreamCompleteCanceledAtClose)
{
    Harness h;
    const uint16_t port = h.startServer();
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));
    TestStream* stream = client->openStream();
    ASSERT_EQ(stream->send("x"), QUIC_STATUS_PENDING); // no START flag: the stream stays unstarted
    stream->close();                                   // blocks; the send's completion comes from inside
    // One send went in, so one completion and one cancellation are expected; both are counted by
    // the time close returns.
    EXPECT_EQ(stream->sendsCompleted(), 1u);
    EXPECT_EQ(stream->sendsCanceled(), 1u);
}

// One way for a handshake to fail without any app shutdown, with the status the transport should
// report for it.
struct TransportFailureCase {
    const char* name;
    uint64_t handshakeIdleTimeoutMs;
    bool closedPort; // nobody bound: ICMP port unreachable
    QUIC_STATUS expected;
};

// Names the case in test output (and keeps CTest names stable).
void PrintTo(const TransportFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

// Covers a peer that stays silent and a port that refuses; the expected status has to tell the two
// apart.
class HandshakeNeverCompletes : public ::testing::TestWithParam<TransportFailureCase> {};

TEST_P(HandshakeNeverCompletes, ReportedByTransport)
{
    Harness h;
    uint16_t port = 0;
    // Held by pointer so that a case can close the socket before connecting. The port is copied
    // first because it is still needed after the reset.
    std::unique_ptr<BlackHole> hole = std::make_unique<BlackHole>();
    port = hole->port;
    if (GetParam().closedPort) hole.reset();
    ClientOptions options;
    // HandshakeIdle waits out its 300 ms. PortUnreachable allows 3000 ms, so the ICMP error on
    // loopback arrives long before the timer and the status shows which one ended the attempt.
    options.settings.handshakeIdleTimeoutMs(GetParam().handshakeIdleTimeoutMs);
    TestConnection* client = h.connect(h.clientConfiguration(options), port);
    ASSERT_TRUE(h.log().waitFor(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE)) << describe(h.log().all());
    const auto events = h.log().of(client);
    // The initiating event with the reason, then the final one; a CONNECTED would make it three.
    ASSERT_EQ(events.size(), 2u) << describe(events);
    EXPECT_EQ(events[0].type, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
    EXPECT_EQ(events[0].status, GetParam().expected);
    EXPECT_FALSE(events[1].handshakeCompleted);
}

// The two cases differ in both the timeout and the socket, so each has one cause that is expected
// to end it first.
INSTANTIATE_TEST_SUITE_P(
    TransportClose, HandshakeNeverCompletes,
    ::testing::Values(TransportFailureCase{"HandshakeIdle", 300, false, QUIC_STATUS_CONNECTION_IDLE},
                      TransportFailureCase{"PortUnreachable", 3000, true, QUIC_STATUS_UNREACHABLE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransportClose, KeepAliveOutlastsIdleTimeout)
{
    Harness h;
    const uint16_t port = h.startServer();
    ClientOptions options;
    // A keep-alive every 100 ms fits about three PINGs into each 300 ms idle period; the server's
    // acknowledgements restart the client's idle timer. Raising the interval to the idle timeout
    // or above would defeat the test.
    options.settings.idleTimeoutMs(300).keepAliveIntervalMs(100);
    TestConnection* client = h.connect(h.clientConfiguration(options), port);
    ASSERT_TRUE(h.waitConnected(client));
    // Three idle periods pass without the connection ending.
    EXPECT_FALSE(
        h.log().waitFor(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE, std::chrono::milliseconds(900)))
        << describe(h.log().of(client));
}

TEST(TransportClose, IdleTimeoutEndsBothSides)
{
    Harness h;
    const uint16_t port = h.startServer();
    ClientOptions options;
    // Set on the client alone. QUIC endpoints exchange their idle timeouts and use the lower one,
    // so the server is bound by the 300 ms as well.
    options.settings.idleTimeoutMs(300);
    TestConnection* client = h.connect(h.clientConfiguration(options), port);
    ASSERT_TRUE(h.waitConnected(client));
    TestConnection* serverConn = h.waitServerConnection();

    ASSERT_TRUE(h.log().waitFor(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE)) << describe(h.log().all());
    ASSERT_TRUE(h.log().waitFor(serverConn, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE))
        << describe(h.log().all());
    // Neither side hears of the end from the other: an idle timeout closes silently, so each must
    // report it from its own timer with the same status.
    for (TestConnection* side : {client, serverConn}) {
        const auto events = h.log().of(side);
        // A missing event would come back with a different type, so the type is checked before the
        // status is relied on.
        const RecordedEvent initiated =
            h.log().first(side, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
        EXPECT_EQ(initiated.type, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT) << describe(events);
        EXPECT_EQ(initiated.status, QUIC_STATUS_CONNECTION_IDLE) << describe(events);
        EXPECT_EQ(events.back().type, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE);
        // The connection was up before it went idle, unlike in HandshakeNeverCompletes, where the
        // same idle status comes with this flag false.
        EXPECT_TRUE(events.back().handshakeCompleted);
    }
}

} // namespace
} // namespace nalo::transport_test
