// NaloQuicConnection, connection half: connecting, events, readiness, the
// single close of the handle, and the flags shared across threads.

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>
#include <utility>

#include "connectionFixture.h"

namespace clienttest {
namespace {

// Drives a connection object against a scripted transport table and checks three traces: the calls
// the transport received, the log lines and the text on stdout. A typical test calls start() to
// obtain the handle, injects events for it through the fake, then acts on the connection and
// counts the calls that followed. Call and log records pile up, so tests clear them just before
// the step they measure. The recurring invariant is that a connection handle is closed once, after
// its streams, whether the owner, an event or another thread triggers the close.
class NaloQuicConnectionTest : public ConnectionFixture {};

TEST_F(NaloQuicConnectionTest, ConstructionPrintsTheTableAndTouchesNoTransport)
{
    // rfind with position 0 can match only at index 0, so this is a starts-with check; the digits
    // after 0x are an address and differ between runs.
    EXPECT_EQ(printedAtConstruction.rfind("streamMap: 0x", 0), 0u);
    EXPECT_EQ(printedAtConstruction.back(), '\n');
    EXPECT_EQ(connectionLog(), (std::vector<std::string>{tagged("NaloQuicConnection Constructor")}));
    // Dropping the constructor's line lets the count below cover destruction alone. A connection
    // that was never started has no handle, so destroying it logs one line and calls nothing in
    // the transport.
    logs.clear();
    connection.reset();
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_EQ(logs.of("NaloQuicConnection").size(), 1u);
}

TEST_F(NaloQuicConnectionTest, ConnectOpensAndStartsWithTheHostUnchanged)
{
    // Both values must give the same two calls with the same arguments, so the resumption flag may
    // not alter how the connection is opened or started.
    for (bool resumption : {false, true}) {
        SCOPED_TRACE(resumption);
        {
            StdoutCapture out;
            connection = std::make_unique<quicclient::client::NaloQuicConnection>(registration, configuration,
                                                                                  fake.table(), callbacks);
        }
        // In the second round the assignment above destroyed the first round's connection, and
        // that closed its handle. Without this clear, the ConnectionClose would precede the two
        // expected calls.
        fake.clearCalls();
        ASSERT_TRUE(connection->connectQuicServer("localhost", 4433, resumption));
        EXPECT_EQ(fake.callNames(), (std::vector<std::string>{"ConnectionOpen", "ConnectionStart"}));
        const FakeCall start = fake.callsOf("ConnectionStart").at(0);
        EXPECT_EQ(start.text, "localhost");
        EXPECT_EQ(start.count, 4433u);
        EXPECT_EQ(start.flags, static_cast<uint64_t>(QUIC_ADDRESS_FAMILY_UNSPEC));
        // The connection passes itself as the callback context, which ties the handle to the
        // object's lifetime: the handle has to be closed before the object is gone.
        EXPECT_EQ(fake.callsOf("ConnectionOpen").at(0).context, connection.get());
    }
}

TEST_F(NaloQuicConnectionTest, FailedOpenOrStartReportsAndLeavesNoHandle)
{
    {
        fake.setStatus("ConnectionOpen", QUIC_STATUS_OUT_OF_MEMORY);
        StdoutCapture out;
        EXPECT_FALSE(connection->connectQuicServer("127.0.0.1", 4433, false));
        EXPECT_EQ(out.take(), "\nFailed ConnectionOpen\n");
        // A scripted status stays in force until replaced. The second half needs the open to
        // succeed so that it can reach the failing start.
        fake.setStatus("ConnectionOpen", QUIC_STATUS_SUCCESS);
    }
    {
        StdoutCapture out;
        connection = std::make_unique<quicclient::client::NaloQuicConnection>(registration, configuration,
                                                                              fake.table(), callbacks);
    }
    fake.setStatus("ConnectionStart", QUIC_STATUS_INVALID_PARAMETER);
    logs.clear();
    EXPECT_FALSE(connection->connectQuicServer("127.0.0.1", 4433, false));
    // The caller gets only false back, so the handle that was opened before the start failed is
    // taken from the fake. Unlike a failed open, a failed start leaves something to close.
    const HQUIC handle = fake.lastConnection();
    EXPECT_EQ(fake.countOf("ConnectionClose", handle), 1u);
    EXPECT_EQ(connectionLog(), (std::vector<std::string>{tagged("Failed to connect the server")}));
    logs.clear();
    EXPECT_FALSE(connection->isFullyConnected());
    EXPECT_EQ(connectionLog(), (std::vector<std::string>{"ticketLength3: 0", tagged("Not connected yet")}));
}

TEST_F(NaloQuicConnectionTest, ReadinessNeedsHandshakeAndTicketInEitherOrder)
{
    struct Case {
        std::vector<std::string> events;
        bool ready;
        std::vector<std::string> lines; // "@" stands for the address prefix
    };
    // The connected flag is tested first. With neither event, only the missing connection is
    // reported, after the ticket length; once connected, a missing ticket gets its own line
    // without the length. A ready connection logs nothing.
    const Case cases[] = {
        {{}, false, {"ticketLength3: 0", "@Not connected yet"}},
        {{"connected"}, false, {"@Ticket not issued yet"}},
        {{"ticket"}, false, {"ticketLength3: 77", "@Not connected yet"}},
        {{"connected", "ticket"}, true, {}},
        {{"ticket", "connected"}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events.size());
        {
            StdoutCapture out;
            connection = std::make_unique<quicclient::client::NaloQuicConnection>(registration, configuration,
                                                                                  fake.table(), callbacks);
        }
        const HQUIC handle = start();
        for (const auto& event : c.events) {
            event == "connected" ? fake.connected(handle) : fake.ticket(handle, 77);
        }
        // Construction, start and the events have logged too; only the lines from isFullyConnected
        // are to be compared.
        logs.clear();
        EXPECT_EQ(connection->isFullyConnected(), c.ready);
        std::vector<std::string> expected;
        for (const auto& line : c.lines) {
            // "@Not connected yet" loses its first character and gets the prefix of this round's
            // connection, whereas "ticketLength3: 77" is compared as it stands.
            expected.push_back(line[0] == '@' ? tagged(line.substr(1)) : line);
        }
        EXPECT_EQ(connectionLog(), expected);
    }
}

TEST_F(NaloQuicConnectionTest, TicketLengthFollowsTheLastTicketAndSurvivesTheClose)
{
    const HQUIC handle = start();
    fake.connected(handle);
    fake.ticket(handle, 10);
    fake.ticket(handle, 20);
    EXPECT_EQ(connection->getResumptionTicketLength(), 20u);
    EXPECT_TRUE(connection->isFullyConnected());
    // The close clears the opened flag but keeps the ticket flag and the length 20 from the second
    // ticket. Readiness is therefore lost through the opened flag alone.
    connection->closeConnection();
    EXPECT_FALSE(connection->isConnectionOpened());
    EXPECT_TRUE(connection->isTicketIssued());
    EXPECT_EQ(connection->getResumptionTicketLength(), 20u);
    EXPECT_FALSE(connection->isFullyConnected());
}

TEST_F(NaloQuicConnectionTest, ShutdownCompleteClosesTheHandleUnlessTheAppIsClosingIt)
{
    const HQUIC handle = start();
    fake.connected(handle);
    logs.clear();
    // True stands for the application's own close being in progress. The handler must then leave
    // the handle alone, since closing it here would be a second close.
    fake.connectionShutdownComplete(handle, true);
    EXPECT_EQ(fake.countOf("ConnectionClose", handle), 0u);
    EXPECT_EQ(logs.count("NaloQuicConnection", tagged("Closing connection")), 0u);
}

TEST_F(NaloQuicConnectionTest, ShutdownCompleteFromThePeerClosesOnceAndTheOwnerCloseAddsNothing)
{
    const HQUIC handle = start();
    fake.connected(handle);
    logs.clear();
    // With false, no owner close is running, so the handler itself has to release the handle and
    // mark it closed.
    fake.connectionShutdownComplete(handle, false);
    EXPECT_EQ(fake.countOf("ConnectionClose", handle), 1u);
    EXPECT_EQ(logs.count("NaloQuicConnection", tagged("Closing connection")), 1u);
    EXPECT_TRUE(connection->isHandleClosed());
    EXPECT_FALSE(connection->isConnectionOpened());

    connection->shutdownConnection(); // no call on the closed handle
    // The calls were not cleared since the event, so a count still at 1 below shows that this
    // close found the handle already gone.
    connection->closeConnection();
    EXPECT_EQ(fake.countOf("ConnectionClose", handle), 1u);
    EXPECT_EQ(fake.countOf("ConnectionShutdown", handle), 0u);
}

TEST_F(NaloQuicConnectionTest, ShutdownIsGracefulAndChangesNoFlag)
{
    const HQUIC handle = start();
    fake.connected(handle);
    fake.ticket(handle, 5);
    logs.clear();
    connection->shutdownConnection();
    const FakeCall shutdown = fake.callsOf("ConnectionShutdown").at(0);
    EXPECT_EQ(shutdown.flags, static_cast<uint64_t>(QUIC_CONNECTION_SHUTDOWN_FLAG_NONE));
    EXPECT_EQ(shutdown.errorCode, 0u);
    // This line is written when the shutdown is requested. No "callback thread id" line stands
    // beside it, so no event has arrived, and the connection still counts as fully connected.
    EXPECT_EQ(connectionLog(), (std::vector<std::string>{tagged("Connection shutdown complete\n")}));
    EXPECT_TRUE(connection->isFullyConnected());
}

TEST_F(NaloQuicConnectionTest, EveryEventLogsTheThreadAndOddOnesAreUnhandled)
{
    struct Case {
        QUIC_CONNECTION_EVENT_TYPE type;
        bool unhandled;
    };
    const Case cases[] = {
        {QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT, false},
        {QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER, false},
        {QUIC_CONNECTION_EVENT_STREAMS_AVAILABLE, false},
        {QUIC_CONNECTION_EVENT_IDEAL_PROCESSOR_CHANGED, false},
        {QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED, false},
        {QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED, true},
        {QUIC_CONNECTION_EVENT_PEER_ADDRESS_CHANGED, true},
        {QUIC_CONNECTION_EVENT_PEER_NEEDS_STREAMS, true},
        {QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED, true},
        {QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED, true},
        {QUIC_CONNECTION_EVENT_RESUMED, true},
        {QUIC_CONNECTION_EVENT_PEER_CERTIFICATE_RECEIVED, true},
    };
    const HQUIC handle = start();
    std::ostringstream threadId;
    // The fake runs the callback on the thread that injects the event, so the id to expect is that
    // of the test's own thread.
    threadId << std::this_thread::get_id();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        logs.clear();
        // Value-initialisation zeroes the payload as well, so a handler that reads fields of its
        // event sees defined values.
        QUIC_CONNECTION_EVENT event{};
        event.Type = c.type;
        EXPECT_EQ(fake.connectionEvent(handle, event), QUIC_STATUS_SUCCESS);
        std::vector<std::string> expected{"callback thread id: " + threadId.str()};
        if (c.unhandled) {
            expected.push_back(tagged("unhandled event"));
        }
        EXPECT_EQ(connectionLog(), expected);
    }
    // The connected event was never sent, and none of the events above may set the opened flag in
    // its place.
    EXPECT_FALSE(connection->isConnectionOpened());
}

TEST_F(NaloQuicConnectionTest, CloseFinishesEveryStreamHandleBeforeTheConnections)
{
    const HQUIC handle = start();
    fake.connected(handle);
    StdoutCapture out;
    ASSERT_TRUE(connection->openStream2("vid_"));
    ASSERT_TRUE(connection->openStream("colr"));
    const uint8_t byte = 1;
    connection->send(&byte, 1, QUIC_SEND_FLAG_NONE); // a per-send stream nobody holds
    const HQUIC peer = fake.newPeerStream(handle);
    fake.peerStreamStarted(handle, peer);
    // The streams above came by different routes: two named opens, a per-send stream and one
    // started by the peer. From here on the record holds only what closeConnection does.
    fake.clearCalls();

    connection->closeConnection();
    const auto names = fake.callNames();
    ASSERT_FALSE(names.empty());
    // ConnectionClose as the last call proves that the stream closes came before it; the counts
    // below prove that no stream was skipped or closed twice.
    EXPECT_EQ(names.back(), "ConnectionClose");
    for (HQUIC stream : fake.streams()) {
        EXPECT_EQ(fake.countOf("StreamClose", stream), 1u);
    }
    EXPECT_EQ(fake.countOf("ConnectionClose", handle), 1u);
}

TEST_F(NaloQuicConnectionTest, PeerStartedStreamsAreRefusedAndClosedAfterTheirLastEvent)
{
    const HQUIC handle = start();
    const HQUIC peer = fake.newPeerStream(handle);
    fake.peerStreamStarted(handle, peer);
    // The peer-stream object was made and let go at once; the handle has a
    // handler of its own and is refused in both directions.
    const std::vector<std::string> streamLines = logs.of("QuicStream");
    ASSERT_EQ(streamLines.size(), 2u);
    EXPECT_NE(streamLines[0].find("QuicStream Constructor1"), std::string::npos);
    EXPECT_NE(streamLines[1].find("Closing quic Stream"), std::string::npos);
    const FakeCall set = fake.callsOf("SetCallbackHandler").at(0);
    EXPECT_EQ(set.handle, peer);
    // The handler's state cannot be the peer-stream object, which is already gone, so it needs a
    // context that lives as long as the handle.
    ASSERT_NE(set.context, nullptr);
    const FakeCall refuse = fake.callsOf("StreamShutdown").at(0);
    EXPECT_EQ(refuse.handle, peer);
    EXPECT_EQ(refuse.flags, static_cast<uint64_t>(QUIC_STREAM_SHUTDOWN_FLAG_ABORT));
    fake.receive(peer, {"dropped"});
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(connection->getStreamMapSize(), 0u);
    fake.peerSendShutdown(peer);
    // Shutdown-complete is the last event for a stream, which makes it the point where the handle
    // can be closed. Closing sooner would leave later events without a valid handle.
    fake.streamShutdownComplete(peer);
    EXPECT_EQ(fake.countOf("StreamClose", peer), 1u);
    // The connection's close does not close it again.
    fake.clearCalls();
    connection->closeConnection();
    EXPECT_EQ(fake.countOf("StreamClose", peer), 0u);
}

TEST_F(NaloQuicConnectionTest, DestroyingWhileAStartIsPendingClosesTheHandle)
{
    const HQUIC handle = start();
    // No connected event has arrived, so the opened flag is still false. The destructor must go by
    // the handle's existence, or a pending start would leak it.
    connection.reset();
    EXPECT_EQ(fake.countOf("ConnectionClose", handle), 1u);
}

// The transport's thread closes the handle at the same time as the owner:
// the handle is closed once and the owner returns only when it may delete.
TEST_F(NaloQuicConnectionTest, RacingClosesCloseOnce)
{
    // Which side reaches the handle first depends on scheduling, so a single round would exercise
    // just one interleaving.
    constexpr int kRounds = 50;
    for (int round = 0; round < kRounds; ++round) {
        {
            StdoutCapture out;
            connection = std::make_unique<quicclient::client::NaloQuicConnection>(registration, configuration,
                                                                                  fake.table(), callbacks);
        }
        const HQUIC handle = start();
        fake.connected(handle);
        std::thread transport([&] { fake.connectionShutdownComplete(handle, false); });
        connection->closeConnection();
        connection.reset(); // must be safe even while the event is finishing
        // The transport thread may be the one that closes, and it uses this round's handle by
        // reference, so it must finish before the count and before the scope ends.
        transport.join();
        EXPECT_EQ(fake.countOf("ConnectionClose", handle), 1u);
    }
}

// The peer ends the connection while the app thread is opening a channel:
// the shutdown-complete handler runs on the transport's thread while the
// channel's announcement is inside StreamSend. The handler must not close
// the stream or the connection under that call (the transport frees a
// handle in its close); the opening thread closes both once it is out.
TEST_F(NaloQuicConnectionTest, ConnectionEndedWhileAChannelOpensIsClosedAfterTheOpen)
{
    const HQUIC handle = start();
    fake.connected(handle);
    bool ended = false;
    fake.whileSending = [&](HQUIC) {
        // exchange returns the old value: the first send gets false and goes on to end the
        // connection, while later sends get true and return, so the event is delivered once.
        if (std::exchange(ended, true)) return;
        std::thread transport([&] { fake.connectionShutdownComplete(handle, false); });
        // Joining inside the hook forces the handler to finish while the app thread is still
        // within StreamSend. A handler that waited for that send would deadlock here; it has to
        // leave the close to the opening thread.
        transport.join();
    };
    StdoutCapture out;
    connection->openStream2("vid_");
    // The hook captures locals by reference, so it must be removed before they go out of scope.
    fake.whileSending = nullptr;
    EXPECT_TRUE(ended);
    const auto violations = fake.violations();
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(violations.empty()) << violations.front();
    EXPECT_TRUE(connection->isHandleClosed());
    EXPECT_EQ(fake.countOf("ConnectionClose", handle), 1u);
    const auto names = fake.callNames();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "ConnectionClose");
    for (HQUIC stream : fake.streams()) {
        EXPECT_EQ(fake.countOf("StreamClose", stream), 1u);
    }
    // Nothing reaches the closed handle afterwards.
    fake.clearCalls();
    const uint8_t byte = 1;
    EXPECT_FALSE(connection->send2(&byte, 1, QUIC_SEND_FLAG_NONE, "vid_"));
    EXPECT_FALSE(connection->openStream2("imu_"));
    EXPECT_EQ(fake.countOf("StreamOpen", handle), 0u);
    EXPECT_TRUE(fake.violations().empty());
}

TEST_F(NaloQuicConnectionTest, FlagsWrittenOnTheTransportThreadAreSeenByTheApp)
{
    const HQUIC handle = start();
    std::thread transport([&] {
        fake.connected(handle);
        fake.ticket(handle, 33);
    });
    nalo::androidlog::setMinPriority(ANDROID_LOG_SILENT); // the polling below logs a lot
    // If the flags never became visible to this thread, the loop would end after ten seconds and
    // the check on ready would fail instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        // The poll runs before the join, so nothing in the test orders these reads after the event
        // thread's writes; the connection has to provide that itself.
        ready = connection->isFullyConnected();
        std::this_thread::yield();
    }
    nalo::androidlog::setMinPriority(ANDROID_LOG_UNKNOWN);
    transport.join();
    EXPECT_TRUE(ready);
    EXPECT_EQ(connection->getResumptionTicketLength(), 33u);
}

} // namespace
} // namespace clienttest
