// Event sequences and payloads of a connection and its streams, client and
// server of our transport on loopback.
#include "tests/support/quic/quicHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace nalo::transport_test {
using namespace nalo::testsupport;
namespace {

// Index of the first event of `type` in `events`, or -1.
int indexOf(const std::vector<RecordedEvent>& events, uint32_t type)
{
    // Positions are compared as signed numbers by the callers, so the index is cast to int. Only
    // the first match counts: for a type at positions 2 and 5 the result is 2.
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].type == type) return static_cast<int>(i);
    }
    // A missing event sorts below every real index, so a caller that compares positions has to
    // rule out -1 first, as expectWellFormedStream does for the peer's FIN.
    return -1;
}

// Checks the rules every stream's event list obeys once it has finished.
void expectWellFormedStream(const std::vector<RecordedEvent>& events, bool local)
{
    // front() and back() below need at least one event. A failed ASSERT leaves only this helper;
    // the calling test carries on with its next line.
    ASSERT_FALSE(events.empty());
    if (local) {
        // The side that opened the stream hears about its start before anything else. The
        // accepting side never started it, so there the event must be missing altogether.
        EXPECT_EQ(events.front().type, QUIC_STREAM_EVENT_START_COMPLETE) << describe(events);
    } else {
        EXPECT_EQ(indexOf(events, QUIC_STREAM_EVENT_START_COMPLETE), -1) << describe(events);
    }
    // Being last and being unique are separate checks: a list with SHUTDOWN_COMPLETE in the middle
    // and again at the end would pass this one and fail the count below.
    EXPECT_EQ(events.back().type, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE) << describe(events);
    EXPECT_EQ(
        std::count_if(events.begin(), events.end(),
                      [](const RecordedEvent& e) { return e.type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE; }),
        1)
        << describe(events);
    // The peer's FIN comes after all its data.
    const int peerFin = indexOf(events, QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN);
    for (size_t i = 0; i < events.size(); ++i) {
        // Empty RECEIVE events are exempt from the order, and a stream with no PEER_SEND_SHUTDOWN,
        // such as one the peer reset, has nothing to compare with. With data at index 2 and the
        // FIN at 3 the check passes; data at 4 would fail.
        if (events[i].type == QUIC_STREAM_EVENT_RECEIVE && !events[i].bytes.empty() && peerFin >= 0) {
            EXPECT_LT(static_cast<int>(i), peerFin) << describe(events);
        }
    }
}

// An aggregate filled by position in the instantiation below, so the order of the fields matters.
// The flag comes last because its default lets a row leave it out.
struct AddressCase {
    const char* name;
    const char* host;
    QUIC_ADDRESS_FAMILY family;
    ListenOn listenOn;
    const char* expectedServerName;
    // The test certificate names 127.0.0.1, ::1 and localhost; for other
    // hosts the client does not check the name.
    bool hostInCertificate = true;
};

// Names the case in test output (and keeps CTest names stable).
void PrintTo(const AddressCase& c, std::ostream* os)
{
    *os << c.name;
}

class EchoOverLoopback : public ::testing::TestWithParam<AddressCase> {};

// Follows one connection through its whole life: handshake, one echoed stream, statistics,
// graceful close. Each part waits for the event that ends it before reading the log, since the
// transport reports from its own threads.
TEST_P(EchoOverLoopback, ConnectEchoAndCloseGracefully)
{
    Harness h;
    ServerOptions server;
    // The echo gives the client a known answer: whatever it sends has to come back unchanged, and
    // both ends can be compared with the same bytes.
    server.behaviour.peerStreams.echo = true;
    server.listenOn = GetParam().listenOn;
    const uint16_t port = h.startServer(server);
    ASSERT_NE(port, 0);

    TestConnection* client = h.newClient();
    ClientOptions clientOptions;
    clientOptions.noValidation = !GetParam().hostInCertificate;
    // PENDING only says that the attempt has begun. Success or failure of the handshake shows up
    // in the log, which is why the wait follows.
    ASSERT_EQ(client->start(h.clientConfiguration(clientOptions), GetParam().host, port, GetParam().family),
              QUIC_STATUS_PENDING);
    ASSERT_TRUE(h.waitConnected(client)) << describe(h.log().all());
    TestConnection* serverConn = h.waitServerConnection();

    const RecordedEvent connected = h.log().first(client, QUIC_CONNECTION_EVENT_CONNECTED);
    EXPECT_EQ(connected.bytes, kTestAlpn);
    // No resumption ticket was given to this client, so the handshake has to be a full one.
    EXPECT_FALSE(connected.sessionResumed);
    EXPECT_EQ(h.log().first(serverConn, QUIC_CONNECTION_EVENT_CONNECTED).bytes, kTestAlpn);
    // Listener events have no connection to be filed under; the log keeps them under the harness's
    // own address.
    const RecordedEvent accepted = h.log().first(&h, QUIC_LISTENER_EVENT_NEW_CONNECTION);
    EXPECT_EQ(accepted.bytes, kTestAlpn);
    // Host names go out as SNI; IP literals never do.
    EXPECT_EQ(accepted.serverName, GetParam().expectedServerName);
    // The listener sees the client's offer in TLS wire format (length-prefixed).
    EXPECT_EQ(accepted.clientAlpnList, std::string(1, static_cast<char>(std::strlen(kTestAlpn))) + kTestAlpn);

    char alpn[256] = {};
    // The length goes in as the buffer's capacity and comes back as the number of bytes written.
    // The name is not read as a terminated string, so the comparison below uses that length.
    uint32_t alpnLength = sizeof alpn;
    ASSERT_EQ(api()->GetParam(client->handle(), QUIC_PARAM_TLS_NEGOTIATED_ALPN, &alpnLength, alpn),
              QUIC_STATUS_SUCCESS);
    EXPECT_EQ(std::string(alpn, alpnLength), kTestAlpn);

    TestStream* stream = client->openStream();
    // Start may report success or pending, and both count as succeeded here. The real outcome is
    // the status carried by START_COMPLETE.
    EXPECT_TRUE(QUIC_SUCCEEDED(stream->start()));
    ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_START_COMPLETE));
    const RecordedEvent started = h.log().first(stream, QUIC_STREAM_EVENT_START_COMPLETE);
    EXPECT_EQ(started.status, QUIC_STATUS_SUCCESS);
    EXPECT_EQ(started.id, 0u); // first client-initiated bidirectional stream

    // The expected ID is 0, so the variable starts with all bits set: a call that reported success
    // without writing anything would be caught.
    uint64_t streamId = ~0ull;
    uint32_t idLength = sizeof streamId;
    ASSERT_EQ(api()->GetParam(stream->handle(), QUIC_PARAM_STREAM_ID, &idLength, &streamId),
              QUIC_STATUS_SUCCESS);
    EXPECT_EQ(streamId, 0u);

    const std::string first = patternBytes(3000, 1);
    const std::string second = patternBytes(70000, 2); // beyond one flow-control window
    ASSERT_EQ(stream->send(first), QUIC_STATUS_PENDING);
    // FIN on the second send closes the client's sending half after 3000 + 70000 = 73000 bytes.
    // Without it the stream would stay open and the wait below would run out.
    ASSERT_EQ(stream->send(second, QUIC_SEND_FLAG_FIN), QUIC_STATUS_PENDING);
    // This is the stream's last event, so once it is logged the received bytes, the send counters
    // and the event list no longer change and can be read without further waits.
    ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE)) << describe(h.log().of(stream));

    EXPECT_EQ(stream->received(), first + second);
    // Two sends were accepted, so exactly two completions are due. The counters and the log are
    // checked separately, as a completion flagged as canceled would still raise its event.
    EXPECT_EQ(stream->sendsCompleted(), 2u);
    EXPECT_EQ(stream->sendsCanceled(), 0u);
    EXPECT_EQ(h.log().count(stream, QUIC_STREAM_EVENT_SEND_COMPLETE), 2u);
    EXPECT_EQ(h.log().count(stream, QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN), 1u);
    const RecordedEvent sendShutdown = h.log().first(stream, QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE);
    // Graceful means that the sending half ended with its FIN delivered, not with a reset.
    EXPECT_TRUE(sendShutdown.graceful);
    expectWellFormedStream(h.log().of(stream), true);
    const RecordedEvent streamDone = h.log().first(stream, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE);
    // The stream finished by itself while the connection was still up. The ConnectionShutdown test
    // below covers the opposite case.
    EXPECT_FALSE(streamDone.connectionShutdown);

    TestStream* peer = serverConn->waitPeerStream();
    ASSERT_NE(peer, nullptr);
    // The server's end of the stream finishes independently of the client's, so the client's
    // completion does not make this log entry certain; it needs its own wait.
    ASSERT_TRUE(h.log().waitFor(peer, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE));
    EXPECT_EQ(peer->received(), first + second);
    // How many sends the echo makes depends on how the data arrived, so no fixed number can be
    // expected, only that none of them is left without a completion.
    EXPECT_EQ(peer->sendsCompleted(), peer->sendsAccepted());
    expectWellFormedStream(h.log().of(peer), false);

    QUIC_STATISTICS stats{};
    uint32_t statsLength = sizeof stats;
    // Statistics are read while the connection is still open, after traffic in both directions, so
    // none of the three values may be zero.
    ASSERT_EQ(api()->GetParam(client->handle(), QUIC_PARAM_CONN_STATISTICS, &statsLength, &stats),
              QUIC_STATUS_SUCCESS);
    EXPECT_GT(stats.Send.TotalBytes, 0u);
    EXPECT_GT(stats.Recv.TotalBytes, 0u);
    EXPECT_GT(stats.Rtt, 0u);

    client->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
    ASSERT_TRUE(h.log().waitFor(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE));
    // The close reaches the server as a separate packet. Both ends must be done before their last
    // events are examined.
    ASSERT_TRUE(h.log().waitFor(serverConn, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE));
    const auto clientEvents = h.log().of(client);
    EXPECT_EQ(clientEvents.front().type, QUIC_CONNECTION_EVENT_CONNECTED) << describe(clientEvents);
    EXPECT_EQ(clientEvents.back().type, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE);
    // Tells this ending apart from that of a connection that failed before its handshake was
    // through.
    EXPECT_TRUE(clientEvents.back().handshakeCompleted);
    // An app-started shutdown raises no SHUTDOWN_INITIATED_* on its own side.
    EXPECT_FALSE(h.log().has(client, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT));
    EXPECT_FALSE(h.log().has(client, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER));
    // Only the server side learns of the close as something its peer began. Comparing the type of
    // the event found lets a failure print the server's whole event list.
    EXPECT_EQ(h.log().first(serverConn, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER).type,
              QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER)
        << describe(h.log().of(serverConn));
    EXPECT_EQ(h.log().of(serverConn).back().type, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE);
}

// The rows vary the address form, the family hint and the listener's binding. In the HostName row,
// for example, the client asks for IPv4 and the listener is bound to the IPv4 loopback, and
// \"localhost\" must arrive as the server name.
INSTANTIATE_TEST_SUITE_P(
    Transport, EchoOverLoopback,
    ::testing::Values(
        AddressCase{"Ipv4Literal", "127.0.0.1", QUIC_ADDRESS_FAMILY_UNSPEC, ListenOn::Ipv4Loopback, ""},
        AddressCase{"Ipv6Literal", "::1", QUIC_ADDRESS_FAMILY_UNSPEC, ListenOn::Ipv6Loopback, ""},
        AddressCase{"HostName", "localhost", QUIC_ADDRESS_FAMILY_INET, ListenOn::Ipv4Loopback, "localhost"},
        // Neither side names a family: the name resolves to whichever the
        // wildcard listener answers on.
        AddressCase{"HostNameAnyFamily", "localhost", QUIC_ADDRESS_FAMILY_UNSPEC, ListenOn::AnyFamily,
                    "localhost"},
        // The wildcard listener must answer from the address the client
        // wrote to, which routing alone would not pick (127.0.0.1).
        AddressCase{"SecondLoopbackAddressOnWildcardListener", "127.0.0.2", QUIC_ADDRESS_FAMILY_UNSPEC,
                    ListenOn::AnyFamily, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Parameter: whether a stream with data in flight is open at the shutdown.
class ConnectionShutdown : public ::testing::TestWithParam<bool> {};

// Closes a connection twice with different codes, 0x51 and then 0x99, and checks both ends. With a
// stream open it also checks that the stream finishes before its connection does, on each side.
TEST_P(ConnectionShutdown, EndsStreamsFirstAndSecondShutdownIsNoOpAndPeerSeesTheFirstCode)
{
    const bool withStream = GetParam();
    Harness h;
    const uint16_t port = h.startServer();
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));
    TestConnection* serverConn = h.waitServerConnection();

    // Both pointers stay null in the variant without a stream; the early return further down keeps
    // that variant away from the code that uses them.
    TestStream* stream = nullptr;
    TestStream* peer = nullptr;
    if (withStream) {
        stream = client->openStream();
        ASSERT_TRUE(QUIC_SUCCEEDED(stream->start()));
        // Sent without FIN, so neither half of the stream has ended when the connection is shut
        // down.
        ASSERT_EQ(stream->send("unfinished"), QUIC_STATUS_PENDING);
        peer = serverConn->waitPeerStream();
        ASSERT_NE(peer, nullptr);
        // Waiting for the data to arrive makes sure that the server has its end of the stream.
        // Otherwise the shutdown could overtake it and there would be no peer events to check.
        ASSERT_TRUE(h.log().waitFor(peer, QUIC_STREAM_EVENT_RECEIVE));
    }

    client->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0x51);
    // Follows at once, without waiting for the first to finish, so a second call that replaced the
    // code would show up as 0x99 at the server.
    client->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0x99); // no-op
    ASSERT_TRUE(h.log().waitFor(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE));
    ASSERT_TRUE(h.log().waitFor(serverConn, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE));
    EXPECT_EQ(h.log().count(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE), 1u);

    // The peer sees the first call's application code, once.
    const RecordedEvent byPeer = h.log().first(serverConn, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER);
    EXPECT_EQ(byPeer.type, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER)
        << describe(h.log().of(serverConn));
    EXPECT_EQ(byPeer.errorCode, 0x51u) << describe(h.log().of(serverConn));
    EXPECT_EQ(h.log().count(serverConn, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER), 1u);
    if (!withStream) return;

    const RecordedEvent streamDone = h.log().first(stream, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE);
    const RecordedEvent clientDone = h.log().first(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE);
    // A sequence number of 0 is taken to mean that no such event was recorded. Without this check
    // a missing event would pass the order comparison below, since 0 is less than any real number.
    ASSERT_NE(streamDone.seq, 0u) << describe(h.log().all());
    // Sequence numbers run across all objects in the log, so events of a stream and of its
    // connection can be put in order.
    EXPECT_LT(streamDone.seq, clientDone.seq);
    // The three flags together say who ended the stream: the connection went down, the local
    // application asked for it, and the peer did not.
    EXPECT_TRUE(streamDone.connectionShutdown);
    EXPECT_TRUE(streamDone.connectionShutdownByApp);
    EXPECT_FALSE(streamDone.connectionClosedRemotely);
    // Shutting down does not swallow completions: each accepted send still gets one, which an
    // application relies on to know when it may release its buffer.
    EXPECT_EQ(stream->sendsCompleted(), stream->sendsAccepted());

    const RecordedEvent peerDone = h.log().first(peer, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE);
    ASSERT_NE(peerDone.seq, 0u);
    // The same order holds at the server, although there the shutdown came from the network.
    EXPECT_LT(peerDone.seq, h.log().first(serverConn, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE).seq);
    EXPECT_TRUE(peerDone.connectionShutdown);
    EXPECT_TRUE(peerDone.connectionClosedRemotely);
    // The stream reports the connection's code, so an application that watches only its streams
    // still learns why they ended.
    EXPECT_EQ(peerDone.errorCode, 0x51u);
}

INSTANTIATE_TEST_SUITE_P(Transport, ConnectionShutdown, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithOpenStream" : "NoStreams";
                         });

// Sends 1 MiB in pieces of 16 KiB, which makes 1048576 / 16384 = 64 sends, all queued without
// waiting for completions, and expects the same bytes back in order.
TEST(Transport, StartFlagOnFirstSendAndManySendsEchoWhole)
{
    constexpr size_t kBytes = 1 << 20;
    constexpr size_t kChunk = 16 * 1024;
    Harness h;
    ServerOptions server;
    server.behaviour.peerStreams.echo = true;
    const uint16_t port = h.startServer(server);
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));

    // Never started explicitly: the first send's START flag starts it.
    TestStream* stream = client->openStream();
    const std::string payload = patternBytes(kBytes, 5);
    size_t sends = 0;
    for (size_t offset = 0; offset < kBytes; offset += kChunk, ++sends) {
        QUIC_SEND_FLAGS flags = offset == 0 ? QUIC_SEND_FLAG_START : QUIC_SEND_FLAG_NONE;
        // True only for the last piece: at offset 1032192, 1032192 + 16384 = 1048576. FIN is added
        // to the flags with |= so that a payload of a single piece would carry both START and FIN.
        if (offset + kChunk >= kBytes) flags |= QUIC_SEND_FLAG_FIN;
        ASSERT_EQ(stream->send(payload.substr(offset, kChunk), flags), QUIC_STATUS_PENDING)
            << "send " << sends;
    }
    // The refusal comes straight from the call. The send is not accepted, so it gets no completion
    // and the count below remains equal to `sends`.
    EXPECT_EQ(stream->send("after fin"), QUIC_STATUS_INVALID_STATE);
    ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE)) << describe(h.log().of(stream));

    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both megabyte strings on a
    // mismatch.
    EXPECT_TRUE(stream->received() == payload) << "echoed bytes differ from what was sent";
    EXPECT_EQ(stream->sendsCompleted(), sends);
    EXPECT_EQ(stream->sendsCanceled(), 0u);
    EXPECT_EQ(h.log().first(stream, QUIC_STREAM_EVENT_START_COMPLETE).id, 0u);
    const auto events = h.log().of(stream);
    const auto peerFin = std::find_if(events.begin(), events.end(), [](const RecordedEvent& e) {
        return e.type == QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN;
    });
    // Guards the search below: with no FIN in the list the range would be empty and none_of would
    // pass without having checked anything.
    ASSERT_NE(peerFin, events.end()) << describe(events);
    // Not even an empty RECEIVE follows the peer's FIN.
    EXPECT_TRUE(std::none_of(peerFin, events.end(), [](const RecordedEvent& e) {
        return e.type == QUIC_STREAM_EVENT_RECEIVE;
    })) << describe(events);
    expectWellFormedStream(events, true);
}

// Aborts both halves of an idle stream with the immediate flag, which must not wait for the peer's
// acknowledgement, and checks that the last event still comes, once.
TEST(Transport, LocalImmediateAbortEndsTheStreamAtOnce)
{
    Harness h;
    const uint16_t port = h.startServer();
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));
    TestStream* stream = client->openStream();
    ASSERT_EQ(stream->start(), QUIC_STATUS_PENDING);
    // The start has to be finished first, so that the abort hits a running stream and not one that
    // is still starting.
    ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_START_COMPLETE));
    EXPECT_EQ(stream->shutdown(QUIC_STREAM_SHUTDOWN_FLAG_ABORT | QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE, 7),
              QUIC_STATUS_PENDING);
    // The harness closes the handle inside this last event.
    ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE)) << describe(h.log().of(stream));
    EXPECT_EQ(h.log().of(stream).back().type, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE)
        << describe(h.log().of(stream));
    EXPECT_EQ(h.log().count(stream, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE), 1u);
}

// One way for the server to abort a stream, with the events it must cause at the client. The two
// booleans also decide which halves the test has to finish itself.
struct StreamAbortCase {
    const char* name;
    QUIC_STREAM_SHUTDOWN_FLAGS serverFlags;
    bool expectSendAborted;    // client sees PEER_SEND_ABORTED (peer's RESET_STREAM)
    bool expectReceiveAborted; // client sees PEER_RECEIVE_ABORTED (peer's STOP_SENDING)
};

// Names the case in test output (and keeps CTest names stable).
void PrintTo(const StreamAbortCase& c, std::ostream* os)
{
    *os << c.name;
}

class PeerStreamAbort : public ::testing::TestWithParam<StreamAbortCase> {};

// The client's message sets off the server's abort, and the client must then see the matching
// event with the server's code, 0x1234. Afterwards the test closes whatever half is still open.
TEST_P(PeerStreamAbort, ReachesTheClientWithItsCode)
{
    constexpr QUIC_UINT62 kCode = 0x1234;
    Harness h;
    ServerOptions server;
    const QUIC_STREAM_SHUTDOWN_FLAGS flags = GetParam().serverFlags;
    // The hook runs later, when the server's stream raises events, so the flags are captured by
    // value. Aborting on RECEIVE means that the stream is known to both sides by then.
    server.behaviour.peerStreams.hook = [flags](TestStream& stream, QUIC_STREAM_EVENT* event) {
        if (event->Type == QUIC_STREAM_EVENT_RECEIVE) stream.shutdown(flags, kCode);
        return QUIC_STATUS_SUCCESS;
    };
    const uint16_t port = h.startServer(server);
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));

    TestStream* stream = client->openStream();
    ASSERT_TRUE(QUIC_SUCCEEDED(stream->start()));
    ASSERT_EQ(stream->send("trigger"), QUIC_STATUS_PENDING);

    if (GetParam().expectSendAborted) {
        ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_PEER_SEND_ABORTED))
            << describe(h.log().of(stream));
        EXPECT_EQ(h.log().first(stream, QUIC_STREAM_EVENT_PEER_SEND_ABORTED).errorCode, kCode);
    }
    if (GetParam().expectReceiveAborted) {
        ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED))
            << describe(h.log().of(stream));
        EXPECT_EQ(h.log().first(stream, QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED).errorCode, kCode);
    }
    // Finish our own halves so the stream can complete.
    if (!GetParam().expectReceiveAborted) stream->send({}, QUIC_SEND_FLAG_FIN);
    // Each abort ends one direction only. In AbortSend the server resets its own sending half, so
    // the client still has to send FIN; in AbortBoth both directions are already finished and
    // neither line acts.
    if (!GetParam().expectSendAborted) stream->shutdown(QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE, 0);
    ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE)) << describe(h.log().of(stream));
    // Holds for the canceled sends too: an abort by the peer may cut a send short, but its
    // completion still comes.
    EXPECT_EQ(stream->sendsCompleted(), stream->sendsAccepted());
    expectWellFormedStream(h.log().of(stream), true);
}

INSTANTIATE_TEST_SUITE_P(
    Transport, PeerStreamAbort,
    ::testing::Values(StreamAbortCase{"AbortSend", QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND, true, false},
                      StreamAbortCase{"AbortBoth", QUIC_STREAM_SHUTDOWN_FLAG_ABORT, true, true}),
    [](const auto& info) { return std::string(info.param.name); });
// Gap: a peer's STOP_SENDING alone (no RESET_STREAM) raises no PEER_RECEIVE_ABORTED yet.
INSTANTIATE_TEST_SUITE_P(DISABLED_Transport, PeerStreamAbort,
                         ::testing::Values(StreamAbortCase{
                             "AbortReceive", QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server closes the whole connection from inside a stream callback, and the client, which
// makes no shutdown call, must see the code 0x77 on both its stream and its connection.
TEST(Transport, PeerConnectionAbortReachesStreamsAndConnection)
{
    constexpr QUIC_UINT62 kCode = 0x77;
    Harness h;
    ServerOptions server;
    server.behaviour.peerStreams.hook = [](TestStream& stream, QUIC_STREAM_EVENT* event) {
        if (event->Type == QUIC_STREAM_EVENT_RECEIVE) {
            // Uses the stream only to find its connection. The stream itself is not shut down, so
            // what the client's stream reports can only come from the connection's end.
            api()->ConnectionShutdown(stream.connection().handle(), QUIC_CONNECTION_SHUTDOWN_FLAG_NONE,
                                      kCode);
        }
        return QUIC_STATUS_SUCCESS;
    };
    const uint16_t port = h.startServer(server);
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));
    TestStream* stream = client->openStream();
    ASSERT_TRUE(QUIC_SUCCEEDED(stream->start()));
    ASSERT_EQ(stream->send("trigger"), QUIC_STATUS_PENDING);

    // The client's connection finishes last, so this single wait also covers the stream events
    // checked below.
    ASSERT_TRUE(h.log().waitFor(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE)) << describe(h.log().all());
    EXPECT_EQ(h.log().first(client, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER).errorCode, kCode)
        << describe(h.log().of(client));
    const RecordedEvent streamDone = h.log().first(stream, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE);
    ASSERT_NE(streamDone.seq, 0u);
    EXPECT_LT(streamDone.seq, h.log().first(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE).seq);
    // The mirror image of the client in the ConnectionShutdown test: there the local application
    // caused the end, here the remote side did, and the flags must not mix the two up.
    EXPECT_TRUE(streamDone.connectionShutdown);
    EXPECT_TRUE(streamDone.connectionClosedRemotely);
    EXPECT_FALSE(streamDone.connectionShutdownByApp);
    EXPECT_EQ(streamDone.errorCode, kCode);
    EXPECT_EQ(stream->sendsCompleted(), stream->sendsAccepted());
    EXPECT_EQ(h.log().of(client).back().type, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE);
}

} // namespace
} // namespace nalo::transport_test
