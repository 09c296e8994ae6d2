// QuicStream: opening with and without the channel announcement, the receive
// path in channel and VV mode, event handling and handle lifetimes.

#include <limits>

#include "streamFixture.h"

namespace clienttest {
namespace {

using quicclient::client::QuicStream;

// Drives QuicStream objects against a recording msquic table: each test makes a stream, opens it,
// injects handle events through the fake, then compares recorded API calls, printed text, log
// lines and delivered bytes. Opening comes first because the handle that events are aimed at
// exists only afterwards, and fake.lastStream() returns it. The fixture's call list, logs and
// deliveries are shared within a test, so they are cleared just before the step being measured.
// Fixture teardown closes the connection, which finishes streams still alive, and then checks that
// no handle was misused or left open.
class QuicStreamTest : public StreamFixture {};

TEST_F(QuicStreamTest, AnnouncedOpenSendsTheNameWithStartAndNeverCallsStreamStart)
{
    // Nothing clears the log after construction, so the constructor's line is the first entry the
    // final log check expects.
    auto stream = makeStream();
    StdoutCapture out;
    // A status of PENDING still counts as a successful open, because msquic finishes the start
    // asynchronously and reports the outcome in a later event.
    ASSERT_TRUE(stream->openStream("imu_"));
    EXPECT_EQ(out.take(), "Opening a new stream as [imu_]Stream status: PENDING [188]\n");

    // imu_ is raised above the video stream in the sender's scheduler before
    // anything is sent on it; the wire sees only the name.
    EXPECT_EQ(fake.callNames(), (std::vector<std::string>{"StreamOpen", "SetParam", "StreamSend"}));
    EXPECT_EQ(fake.callsOf("SetParam").at(0).count, uint64_t(QUIC_PARAM_STREAM_PRIORITY));
    const FakeCall send = fake.callsOf("StreamSend").at(0);
    // The payload is exactly the four ASCII characters of the name in a single buffer, with no
    // length prefix and no terminator.
    EXPECT_EQ(send.bytes, (std::vector<uint8_t>{0x69, 0x6D, 0x75, 0x5F}));
    EXPECT_EQ(send.count, 1u);
    // The start flag makes this send start the stream as well, which is why StreamStart is missing
    // from the expected call list.
    EXPECT_EQ(send.flags, static_cast<uint64_t>(QUIC_SEND_FLAG_START));
    EXPECT_EQ(fake.callsOf("StreamOpen").at(0).flags, static_cast<uint64_t>(QUIC_STREAM_OPEN_FLAG_NONE));
    // The handle's callback context has to be this object, since that is how an event on the
    // handle finds its stream.
    EXPECT_EQ(fake.contextOf(send.handle), stream.get());
    EXPECT_TRUE(stream->isOpened());
    EXPECT_EQ(streamLog(), (std::vector<std::string>{withAddress(stream.get(), "QuicStream Constructor2"),
                                                     withAddress(stream.get(), "Opening a new stream as..."),
                                                     withAddress(stream.get(), "Stream status :PENDING")}));
}

// An empty name must not skip the send: the send carries the start flag, so without it the stream
// would be opened but never started.
TEST_F(QuicStreamTest, AnnouncedOpenWithEmptyNameSendsZeroBytes)
{
    auto stream = makeStream();
    StdoutCapture out;
    ASSERT_TRUE(stream->openStream(std::string()));
    const FakeCall send = fake.callsOf("StreamSend").at(0);
    EXPECT_TRUE(send.bytes.empty());
    EXPECT_EQ(send.flags, static_cast<uint64_t>(QUIC_SEND_FLAG_START));
}

TEST_F(QuicStreamTest, PlainOpenStartsWithoutSending)
{
    auto stream = makeStream();
    StdoutCapture out;
    ASSERT_TRUE(stream->openStream());
    EXPECT_EQ(out.take(), "Stream status: PENDING [227]\n");
    // With no name to send, the start needs its own API call, and StreamSend must not appear at
    // all.
    EXPECT_EQ(fake.callNames(), (std::vector<std::string>{"StreamOpen", "StreamStart"}));
    EXPECT_EQ(fake.callsOf("StreamStart").at(0).flags, static_cast<uint64_t>(QUIC_STREAM_START_FLAG_NONE));
}

TEST_F(QuicStreamTest, OpeningAnOpenStreamCallsNothing)
{
    auto stream = makeStream();
    StdoutCapture out;
    ASSERT_TRUE(stream->openStream("vid_"));
    // Forgetting the calls of the first open leaves only what the two repeated opens do, one
    // through each overload. Both must return true without touching the API.
    fake.clearCalls();
    EXPECT_TRUE(stream->openStream("vid_"));
    EXPECT_TRUE(stream->openStream());
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(QuicStreamTest, OpenFailuresReportAndCloseTheNewHandle)
{
    struct Case {
        const char* failing;
        bool announced;
        const char* printed;
        const char* logged; // last stream log line, or empty
        size_t closes;
    };
    // A failing StreamOpen yields no handle, so there is nothing to close. When the send or the
    // start fails the handle already exists and must be closed once, or it would leak.
    const Case cases[] = {
        {"StreamOpen", true, "Opening a new stream as [vid_]", "Failed streamopen", 0},
        {"StreamOpen", false, "\nFailed Streamopen\n", "", 0},
        {"StreamSend", true, "Opening a new stream as [vid_]Failed StreamStart: ABORTED\n",
         "Failed StreamStart", 1},
        {"StreamStart", false, "Failed StreamStart\n", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.failing) + (c.announced ? " announced" : " plain"));
        // The forced status stays in the fake until it is changed, so each pass has to undo it at
        // the end or the next case would fail at the wrong call.
        fake.setStatus(c.failing, QUIC_STATUS_ABORTED);
        auto stream = makeStream();
        // Clearing after construction keeps the constructor's log line and earlier cases out of
        // the checks below.
        logs.clear();
        fake.clearCalls();
        StdoutCapture out;
        EXPECT_FALSE(c.announced ? stream->openStream("vid_") : stream->openStream());
        EXPECT_EQ(out.take(), c.printed);
        EXPECT_FALSE(stream->isOpened());
        EXPECT_EQ(fake.callsOf("StreamClose").size(), c.closes);
        // An empty expected string means the log is not checked for that case, which applies to
        // both plain opens.
        if (*c.logged) {
            EXPECT_EQ(streamLog().back(), withAddress(stream.get(), c.logged));
        }
        // StreamOpen completes synchronously and goes back to SUCCESS, while StreamSend and
        // StreamStart go back to PENDING. The std::string on one side makes this a comparison of
        // text rather than of pointers.
        fake.setStatus(c.failing,
                       c.failing == std::string("StreamOpen") ? QUIC_STATUS_SUCCESS : QUIC_STATUS_PENDING);
    }
}

TEST_F(QuicStreamTest, ChannelModeDeliversEachReceiveEventWhole)
{
    auto stream = makeStream(recordingMap());
    stream->setChannelName("vid_");
    StdoutCapture out;
    ASSERT_TRUE(stream->openStream("vid_"));
    const HQUIC handle = fake.lastStream();

    // One event carrying three buffers of 2, 0 and 5 bytes must arrive as a single 7-byte
    // delivery, with the empty buffer adding nothing.
    fake.receive(handle, {"ab", "", "cdefg"});
    EXPECT_EQ(deliveries, (std::vector<std::string>{"abcdefg"}));
    // The buffer is drained by the delivery, so the next event starts from zero and cannot repeat
    // these bytes.
    EXPECT_EQ(stream->getQuicBuffer()->getBufferSize(), 0u);

    fake.receive(handle, {"hi"});
    fake.peerSendShutdown(handle); // nothing left to deliver: no empty delivery
    EXPECT_EQ(deliveries, (std::vector<std::string>{"abcdefg", "hi"}));
    // The server's end ends only its direction: ours still sends.
    EXPECT_TRUE(stream->isOpened());
    EXPECT_TRUE(fake.callsOf("StreamShutdown").empty());
    fake.clearCalls();
    EXPECT_TRUE(stream->send(reinterpret_cast<const uint8_t*>("x"), 1, QUIC_SEND_FLAG_NONE));
    EXPECT_EQ(fake.callsOf("StreamSend").at(0).handle, handle);
}

TEST_F(QuicStreamTest, VVModeDeliversEverythingOnceWhenThePeerFinishes)
{
    std::vector<std::string> pieces;
    auto stream = makeStream(recordingMap());
    stream->setChannelName("vid_");
    // The VV callback takes the place of the channel map: the map also has an entry for vid_, yet
    // deliveries must stay empty at the end.
    stream->setVVMode(true, [&](unsigned char* data, unsigned long size) {
        pieces.emplace_back(reinterpret_cast<char*>(data), size);
    });
    StdoutCapture out;
    ASSERT_TRUE(stream->openStream());
    const HQUIC handle = fake.lastStream();
    fake.receive(handle, {"abc"});
    fake.receive(handle, {"defg"});
    // In this mode the 3 and 4 bytes received so far are only accumulated; the peer's end of
    // sending is what releases them as one 7-byte piece.
    EXPECT_TRUE(pieces.empty());
    fake.peerSendShutdown(handle);
    EXPECT_EQ(pieces, (std::vector<std::string>{"abcdefg"}));
    EXPECT_TRUE(deliveries.empty());
    // The reply is whole; the request direction stays the app's to end.
    EXPECT_TRUE(stream->isOpened());
    EXPECT_TRUE(fake.callsOf("StreamShutdown").empty());
}

TEST_F(QuicStreamTest, BytesOnAStreamNotOpenAccumulateUndelivered)
{
    auto stream = makeStream(recordingMap());
    stream->setChannelName("vid_");
    StdoutCapture out;
    ASSERT_TRUE(stream->openStream("vid_"));
    const HQUIC handle = fake.lastStream();
    // This event ends the open state but leaves the handle alive, so receive events can still
    // arrive on it.
    fake.peerReceiveAborted(handle); // the server stopped reading: no longer open
    deliveries.clear();
    fake.receive(handle, {"abc"});
    fake.receive(handle, {"de"});
    EXPECT_TRUE(deliveries.empty());
    // Both events are kept, 3 + 2 = 5 bytes, because delivery requires an open stream even though
    // a callback for vid_ is registered.
    EXPECT_EQ(stream->getQuicBuffer()->getBufferSize(), 5u);
}

TEST_F(QuicStreamTest, MissingReceiverDropsDataWithOneLogLine)
{
    struct Case {
        bool vv;
        const char* expectedLine;
    };
    // Each mode looks for its receiver in a different place, the channel map or the VV callback,
    // so each has its own log line when none is found.
    for (const Case& c : {Case{false, "No callback for channel [vid_], data dropped"},
                          Case{true, "No test callback set, data dropped"}}) {
        SCOPED_TRACE(c.vv ? "vv" : "channel");
        auto stream = makeStream(recordingMap("imu_")); // nothing under "vid_"
        stream->setChannelName("vid_");
        stream->setVVMode(c.vv, nullptr);
        StdoutCapture out;
        ASSERT_TRUE(stream->openStream("vid_"));
        const HQUIC handle = fake.lastStream();
        logs.clear();
        fake.receive(handle, {"abc"});
        // VV mode looks for its receiver only when the peer finishes, so the line appears only
        // after this event. Channel mode has already logged on the receive.
        if (c.vv) {
            fake.peerSendShutdown(handle);
        }
        EXPECT_EQ(logs.count("QuicStream", withAddress(stream.get(), c.expectedLine)), 1u);
        EXPECT_TRUE(deliveries.empty());
        // Ends this pass's handle before the next pass builds another stream.
        fake.streamShutdownComplete(handle);
    }
}

TEST_F(QuicStreamTest, EventsLogTheirNamesAndAllReturnSuccess)
{
    struct Case {
        QUIC_STREAM_EVENT_TYPE type;
        const char* line;
        const char* failure; // the channel's failure, logged after the event's line
    };
    // SHUTDOWN_COMPLETE has to stay last, since it is the handle's final event and closes it. A
    // peer's stop-reading event gets the generic unhandled line and still reports a channel
    // failure.
    const Case cases[] = {
        {QUIC_STREAM_EVENT_START_COMPLETE, "QUIC_STREAM_EVENT_START_COMPLETE", nullptr},
        {QUIC_STREAM_EVENT_PEER_SEND_ABORTED, "QUIC_STREAM_EVENT_PEER_SEND_ABORTED",
         "the server reset vid_ (code 0x0)"},
        {QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE, "QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE", nullptr},
        {QUIC_STREAM_EVENT_IDEAL_SEND_BUFFER_SIZE, "QUIC_STREAM_EVENT_IDEAL_SEND_BUFFER_SIZE", nullptr},
        {QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED, "Unhandled event",
         "the server stopped reading vid_ (code 0x0)"},
        {QUIC_STREAM_EVENT_PEER_ACCEPTED, "Unhandled event", nullptr},
        {QUIC_STREAM_EVENT_CANCEL_ON_LOSS, "Unhandled event", nullptr},
        {static_cast<QUIC_STREAM_EVENT_TYPE>(11), "Unhandled event", nullptr},
        {QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE, "QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE", nullptr},
    };
    auto stream = makeStream();
    stream->setChannelName("vid_");
    StdoutCapture out;
    ASSERT_TRUE(stream->openStream("vid_"));
    const HQUIC handle = fake.lastStream();
    // Completes the announcement's send up front, so it is no longer outstanding when the table
    // reaches the final event.
    fake.completeSends(handle);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        logs.clear();
        // Zero initialisation gives the abort events an error code of 0, which is where the code
        // 0x0 in the expected failure lines comes from.
        QUIC_STREAM_EVENT event{};
        event.Type = c.type;
        EXPECT_EQ(fake.streamEvent(handle, event), QUIC_STATUS_SUCCESS);
        std::vector<std::string> expected{withAddress(stream.get(), c.line)};
        if (c.failure != nullptr) {
            expected.push_back(withAddress(stream.get(), c.failure));
        }
        // Comparing the whole list also fails on extra lines or on a failure logged ahead of its
        // event.
        EXPECT_EQ(streamLog(), expected);
    }
}

TEST_F(QuicStreamTest, ShutdownCompleteClosesTheHandleOnceAndEndsTheOpenState)
{
    auto stream = makeStream();
    StdoutCapture out;
    ASSERT_TRUE(stream->openStream("vid_"));
    const HQUIC handle = fake.lastStream();
    fake.peerSendShutdown(handle);       // the server's direction ends; ours is still open
    fake.streamShutdownComplete(handle); // the handle's last event closes it
    EXPECT_EQ(fake.countOf("StreamClose", handle), 1u);
    // The handle is already gone, so an explicit close now must not call StreamClose on it a
    // second time.
    stream->closeStream();
    EXPECT_EQ(fake.countOf("StreamClose", handle), 1u);
}

TEST_F(QuicStreamTest, CloseStreamShutsDownThenClosesExactlyOnce)
{
    auto stream = makeStream();
    StdoutCapture out;
    ASSERT_TRUE(stream->openStream("vid_"));
    const HQUIC handle = fake.lastStream();
    fake.clearCalls();
    stream->closeStream(); // the fake re-enters SHUTDOWN_COMPLETE from inside the close
    // The nested final event and the outer close both reach the point of closing the handle, and
    // only one of them may do it.
    EXPECT_EQ(fake.callNames(), (std::vector<std::string>{"StreamShutdown", "StreamClose"}));
    EXPECT_EQ(fake.countOf("StreamClose", handle), 1u);
    EXPECT_FALSE(stream->isOpened());
    fake.clearCalls();
    stream->closeStream();
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(QuicStreamTest, FailedStartClosesTheHandle)
{
    auto stream = makeStream();
    StdoutCapture out;
    ASSERT_TRUE(stream->openStream("vid_"));
    const HQUIC handle = fake.lastStream();
    // The open had already returned true on PENDING, so a failed start is learned only from this
    // event, which must close the handle without the owner calling closeStream.
    fake.startComplete(handle, QUIC_STATUS_ABORTED);
    EXPECT_TRUE(fake.isClosed(handle));
    EXPECT_FALSE(stream->isOpened());
}

TEST_F(QuicStreamTest, AStreamOutlivesItsOwnerUntilTheHandlesLastEvent)
{
    std::weak_ptr<QuicStream> watch;
    HQUIC handle = nullptr;
    {
        auto stream = makeStream(recordingMap());
        stream->setChannelName("vid_");
        StdoutCapture out;
        ASSERT_TRUE(stream->openStream("vid_"));
        handle = fake.lastStream();
        // A weak pointer observes the object without keeping it alive. Leaving this block drops
        // the test's only owning reference, so whatever survives is held on behalf of the handle.
        watch = stream;
    }
    ASSERT_FALSE(watch.expired());
    fake.receive(handle, {"late"}); // still delivered: the object is alive
    EXPECT_EQ(deliveries, (std::vector<std::string>{"late"}));
    fake.completeSends(handle);
    fake.streamShutdownComplete(handle);
    // The final event releases that last reference, so the object is destroyed here and not
    // earlier.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(fake.countOf("StreamClose", handle), 1u);
}

TEST_F(QuicStreamTest, LateEventsOfAReplacedHandleNeverReachTheReopenedStream)
{
    auto stream = makeStream(recordingMap());
    stream->setChannelName("vid_");
    StdoutCapture out;
    ASSERT_TRUE(stream->openStream("vid_"));
    const HQUIC oldHandle = fake.lastStream();
    fake.peerReceiveAborted(oldHandle); // not open; old handle still alive
    deliveries.clear();
    // Because the stream no longer counts as open, this creates a second handle on the same object
    // while the first can still raise events.
    ASSERT_TRUE(stream->openStream("vid_"));
    const HQUIC newHandle = fake.lastStream();
    ASSERT_NE(oldHandle, newHandle);

    fake.receive(oldHandle, {"stale"});
    // The old handle's final event must close only that handle; treating it as the current one
    // would end the reopened stream.
    fake.streamShutdownComplete(oldHandle);
    EXPECT_TRUE(deliveries.empty());
    EXPECT_TRUE(fake.isClosed(oldHandle));
    EXPECT_FALSE(fake.isClosed(newHandle));
    EXPECT_TRUE(stream->isOpened());

    fake.receive(newHandle, {"fresh"});
    EXPECT_EQ(deliveries, (std::vector<std::string>{"fresh"}));
    fake.clearCalls();
    EXPECT_TRUE(stream->send(reinterpret_cast<const uint8_t*>("x"), 1, QUIC_SEND_FLAG_NONE));
    EXPECT_EQ(fake.callsOf("StreamSend").at(0).handle, newHandle);
}

TEST_F(QuicStreamTest, AccumulationPastTheBoundAbortsTheStreamAndDropsTheData)
{
    // The default limit is 64 shifted left by 20 bits, 67,108,864 bytes or 64 MiB. The test lowers
    // it to 10 to reach it with short strings.
    EXPECT_EQ(QuicStream::MAX_RECEIVE_ACCUMULATION_BYTES, uint64_t{64} << 20);
    std::vector<std::string> pieces;
    std::vector<quicclient::client::ConnectionFailure> failures;
    auto stream = makeStream();
    stream->setChannelName("vid_");
    stream->setFailureHook([&](const std::string& channel, const quicclient::client::ConnectionFailure& f) {
        EXPECT_EQ(channel, "vid_");
        failures.push_back(f);
    });
    // VV mode is used because it holds bytes across events, so the total can grow past the limit.
    stream->setVVMode(true, [&](unsigned char* data, unsigned long size) {
        pieces.emplace_back(reinterpret_cast<char*>(data), size);
    });
    stream->setReceiveLimit(10);
    StdoutCapture out;
    ASSERT_TRUE(stream->openStream());
    const HQUIC handle = fake.lastStream();
    // 6 bytes, then 4 more, make exactly 10, which is allowed; the next single byte would make 11
    // and triggers the abort.
    fake.receive(handle, {"123456"});
    fake.receive(handle, {"1234"}); // exactly at the bound: kept
    EXPECT_TRUE(fake.callsOf("StreamShutdown").empty());
    fake.receive(handle, {"x"}); // one byte past it
    const FakeCall abort = fake.callsOf("StreamShutdown").at(0);
    EXPECT_EQ(abort.flags, static_cast<uint64_t>(QUIC_STREAM_SHUTDOWN_FLAG_ABORT));
    EXPECT_EQ(
        logs.count(
            "QuicStream",
            withAddress(stream.get(),
                        "Received data exceeds the accumulation limit, stream aborted and data dropped")),
        1u);
    EXPECT_EQ(stream->getQuicBuffer()->getBufferSize(), 0u);
    // The app is told once, with what happened.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].reason,
              "received data on vid_ passed the accumulation limit of 10 bytes; the stream was aborted");
    // The abort was this side's decision, so the failure must not be blamed on the peer.
    EXPECT_FALSE(failures[0].closedByPeer);
    // After the abort, further bytes are neither stored nor delivered, and the peer's finish
    // produces neither a piece nor a second failure report.
    fake.receive(handle, {"more"});
    fake.peerSendShutdown(handle);
    EXPECT_TRUE(pieces.empty());
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_EQ(stream->getQuicBuffer()->getBufferSize(), 0u);
}

TEST_F(QuicStreamTest, PeerStartedStreamDiscardsBytesAndReleasesItselfAfterItsLastEvent)
{
    const HQUIC peer = fake.newPeerStream(connection);
    std::weak_ptr<QuicStream> watch;
    {
        auto stream = std::make_shared<QuicStream>(connection, fake.table(), peer, recordingMap());
        // Registering the handler is a separate step after construction for a handle the peer
        // created, since no open call on this side installs one.
        stream->setCallbackHandler();
        watch = stream;
        EXPECT_EQ(fake.callsOf("SetCallbackHandler").at(0).handle, peer);
        EXPECT_EQ(fake.contextOf(peer), stream.get());
        EXPECT_EQ(streamLog().front(), withAddress(stream.get(), "QuicStream Constructor1"));
    }
    // The map does have a vid_ callback, so empty deliveries and an empty buffer show that the
    // bytes are discarded rather than waiting for a receiver.
    fake.receive(peer, {"ignored"});
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(watch.lock()->getQuicBuffer()->getBufferSize(), 0u);
    fake.peerSendShutdown(peer);
    // Unlike streams opened from this side, a peer-started one answers the peer's finish by
    // shutting down itself, as no app code holds it to do so.
    EXPECT_EQ(fake.callsOf("StreamShutdown").at(0).handle, peer);
    fake.streamShutdownComplete(peer);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(fake.countOf("StreamClose", peer), 1u);
}

TEST_F(QuicStreamTest, ACallbackThatThrowsNeitherEscapesNorRepeatsBytes)
{
    int calls = 0;
    quicclient::client::ChannelCallbackMap map;
    map["vid_"] = [&](unsigned char*, unsigned long size) {
        ++calls;
        // Each call must see 3 bytes. If the throw left the first event's bytes in the buffer, the
        // second call would see 6.
        EXPECT_EQ(size, 3u);
        throw std::runtime_error("app fault");
    };
    auto stream = makeStream(map);
    stream->setChannelName("vid_");
    StdoutCapture out;
    ASSERT_TRUE(stream->openStream("vid_"));
    const HQUIC handle = fake.lastStream();
    // The exception must be caught inside the stream's event handling; if it escaped, it would
    // propagate out of this call and fail the test.
    fake.receive(handle, {"abc"});
    fake.receive(handle, {"def"});
    EXPECT_EQ(calls, 2);
}

} // namespace
} // namespace clienttest
