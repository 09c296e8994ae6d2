// NaloQuicConnection, channel half: stream indexes, the stream table, the two
// dedicated slots, per-send streams and the routing of sends.

#include <sstream>
#include <thread>

#include "connectionFixture.h"

namespace clienttest {
namespace {

// Drives a connection over a recording msquic table and judges the routing by the stream handle
// each recorded call carries. SetUp reports the connection as connected and clears the recorded
// calls and log lines, so the checks see what the test itself caused. openStream fills the table
// that send looks up by index, openStream2 fills the slots that send2 uses, and a send without a
// channel opens a stream of its own. A channel stream sends its name first, which is how the tests
// tell streams apart.
class ChannelRoutingTest : public ConnectionFixture {
protected:
    void SetUp() override
    {
        ConnectionFixture::SetUp();
        handle = start();
        fake.connected(handle);
        // Tests below compare whole call lists and take the first recorded shutdown, so calls left
        // over from connecting would shift them.
        fake.clearCalls();
        logs.clear();
    }
    // The stream handle that carried the last StreamSend.
    HQUIC lastSendHandle() { return fake.callsOf("StreamSend").back().handle; }
    // The channel name a stream handle announced (its first send's bytes).
    std::string announcedBy(HQUIC stream)
    {
        // Calls are kept in the order they were made, so the first match is the announcement and
        // later payloads on the same handle are not reached.
        for (const auto& call : fake.callsOf("StreamSend")) {
            if (call.handle == stream) {
                return std::string(call.bytes.begin(), call.bytes.end());
            }
        }
        // A visible text rather than an empty string, so that a stream without any send cannot
        // pass for one that announced an empty name.
        return "<none>";
    }
    // Picks the path under test: send2 goes to the dedicated slots, send with a channel goes to
    // the stream table. The result is the connection's own answer.
    bool sendByte(const std::string& channel, bool dedicated = true)
    {
        const uint8_t byte = 0x42;
        return dedicated ? connection->send2(&byte, 1, QUIC_SEND_FLAG_NONE, channel)
                         : connection->send(&byte, 1, QUIC_SEND_FLAG_NONE, channel);
    }

    HQUIC handle = nullptr;
};

TEST_F(ChannelRoutingTest, NamesMapToTableIndexesWholeAndCaseSensitively)
{
    // Each name gets its own table entry only when its index is new.
    struct Case {
        const char* name;
        bool newEntry;
    };
    // The order matters: VID_ takes index 99 first, so the four names after it, which fall to the
    // same index, are refused.
    const Case cases[] = {
        {"vid_", true}, {"imu_", true},   {"colr", true}, {"dpth", true},
        {"occ_", true}, {"VID_", true}, // index 99
        {"vid", false}, {"vid_ ", false}, {"", false},    {"other", false},
    };
    StdoutCapture out;
    size_t expectedSize = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool opened = connection->openStream(c.name);
        EXPECT_EQ(opened, c.newEntry);
        // Adds one for a new entry and nothing for a refusal, so the table must end at 6.
        expectedSize += c.newEntry;
        EXPECT_EQ(connection->getStreamMapSize(), expectedSize);
    }
    const std::string printed = out.take();
    // The printed number is the count of entries before the insertion, not the table index: VID_
    // has index 99 but prints 5.
    EXPECT_NE(printed.find("Opening new stream: vid_ (0)\n"), std::string::npos);
    EXPECT_NE(printed.find("Opening new stream: imu_ (1)\n"), std::string::npos);
    EXPECT_NE(printed.find("Opening new stream: VID_ (5)\n"), std::string::npos);
    EXPECT_EQ(logs.count("NaloQuicConnection", tagged("opening new stream")), 6u);
}

TEST_F(ChannelRoutingTest, TableStreamAlreadyOpenIsRefusedAndReopenedWhenClosed)
{
    StdoutCapture out;
    ASSERT_TRUE(connection->openStream("first"));
    const HQUIC firstHandle = fake.lastStream();
    out.take();
    StdoutCapture again;
    EXPECT_FALSE(connection->openStream("second")); // same index 99, still open
    EXPECT_EQ(again.take(), "The Stream already exists and opened\n");

    // An abort by the peer is enough to make the entry count as closed, which is what lets the
    // next openStream replace its stream.
    fake.peerReceiveAborted(firstHandle); // the stream is no longer open
    StdoutCapture reopen;
    EXPECT_TRUE(connection->openStream("second"));
    // rfind with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(reopen.take().rfind("Re-opening stream: second\n", 0), 0u);
    // The entry is reused, not added to, so the size stays 1.
    EXPECT_EQ(connection->getStreamMapSize(), 1u);
    // Re-opened with the new name on the wire, but the entry keeps its first name.
    EXPECT_EQ(announcedBy(fake.lastStream()), "second");
    logs.clear();
    StdoutCapture sendOut;
    // "anything" also falls to index 99, so it travels on the re-opened stream, and the stream's
    // log line shows which name the entry kept.
    EXPECT_TRUE(sendByte("anything", false));
    EXPECT_EQ(logs.of("QuicStream").front().find("first") != std::string::npos, true);
}

TEST_F(ChannelRoutingTest, TableSendNeedsAnEntryForTheIndex)
{
    EXPECT_FALSE(sendByte("vid_", false));
    StdoutCapture out;
    ASSERT_TRUE(connection->openStream("vid_"));
    // The open vid_ entry does not stand in for imu_: a send looks up its own index and is refused
    // when that is missing.
    EXPECT_FALSE(sendByte("imu_", false));
    EXPECT_TRUE(fake.callsOf("StreamSend").size() == 1); // only the announcement
    logs.clear();
    EXPECT_TRUE(sendByte("vid_", false));
    // A table send leaves no line under the connection's tag, unlike send2, which logs its thread
    // and port.
    EXPECT_TRUE(logs.of("NaloQuicConnection").empty());
    EXPECT_FALSE(sendByte("vid_", true)); // the slots are a separate path
}

TEST_F(ChannelRoutingTest, DedicatedSlotsRouteImuAndEverythingElse)
{
    StdoutCapture out;
    EXPECT_FALSE(sendByte("imu_"));
    EXPECT_FALSE(sendByte("vid_"));
    ASSERT_TRUE(connection->openStream2("imu_"));
    const HQUIC imu = fake.lastStream();
    ASSERT_TRUE(connection->openStream2("vid_"));
    const HQUIC vid = fake.lastStream();
    EXPECT_EQ(announcedBy(imu), "imu_");
    EXPECT_EQ(announcedBy(vid), "vid_");
    // Dedicated streams are held outside the table, so they do not count here.
    EXPECT_EQ(connection->getStreamMapSize(), 0u);
    // None of these names needs an opening of its own: whatever is not exactly imu_, the empty
    // name included, uses the data slot that vid_ opened.
    for (const char* channel : {"vid_", "colr", "dpth", "occ_", "anything", ""}) {
        SCOPED_TRACE(channel);
        ASSERT_TRUE(sendByte(channel));
        EXPECT_EQ(lastSendHandle(), vid);
    }
    // The slot follows from the name of this send, not from the slot used last.
    ASSERT_TRUE(sendByte("imu_"));
    EXPECT_EQ(lastSendHandle(), imu);
}

TEST_F(ChannelRoutingTest, ReopeningASlotSendsOnTheNewStreamAndRetiresTheOld)
{
    HQUIC older = nullptr;
    HQUIC newer = nullptr;
    {
        StdoutCapture out;
        ASSERT_TRUE(connection->openStream2("vid_"));
        older = fake.lastStream();
        // colr shares the data slot with vid_, so this opening replaces the vid_ stream instead of
        // adding a second one.
        ASSERT_TRUE(connection->openStream2("colr"));
        newer = fake.lastStream();
    }
    EXPECT_EQ(fake.callsOf("StreamShutdown").at(0).handle, older);
    EXPECT_EQ(fake.callsOf("StreamShutdown").at(0).flags,
              static_cast<uint64_t>(QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL));
    {
        StdoutCapture out;
        ASSERT_TRUE(sendByte("vid_"));
    }
    // The send names vid_ but leaves on the stream announced as colr, because the slot holds one
    // stream whatever its name.
    EXPECT_EQ(lastSendHandle(), newer);
    // The retired stream still delivers what the server sends until it ends.
    fake.receive(older, {"tail"});
    EXPECT_EQ(received, (std::vector<std::string>{"vid_:tail"}));
    // msquic completes outstanding sends before it reports a stream's shutdown as complete, so the
    // fake is driven in that order.
    fake.completeSends(older);
    fake.streamShutdownComplete(older);
    // Exactly one close: none would leak the handle, and a second would touch one already freed.
    EXPECT_EQ(fake.countOf("StreamClose", older), 1u);
}

TEST_F(ChannelRoutingTest, Send2LogsThreadPortAndTheImuStreamAddress)
{
    std::ostringstream threadId;
    threadId << std::this_thread::get_id();
    EXPECT_FALSE(sendByte("imu_"));
    // The motion path logs its stream address before it refuses, and an empty slot shows as 0.
    EXPECT_EQ(connectionLog(),
              (std::vector<std::string>{"send2 thread id: " + threadId.str(), tagged("targetPort: 4433"),
                                        tagged("Calling stream send"), "imu streamAddr: 0"}));
    StdoutCapture out;
    ASSERT_TRUE(connection->openStream2("imu_"));
    // The context registered with the stream handle is the stream object whose address the log
    // prints.
    const void* imuStream = fake.contextOf(fake.lastStream());
    logs.clear();
    ASSERT_TRUE(sendByte("imu_"));
    char address[32];
    std::snprintf(address, sizeof address, "%p", imuStream);
    EXPECT_EQ(connectionLog().back(), "imu streamAddr: " + std::string(address));
    logs.clear();
    EXPECT_FALSE(sendByte("vid_"));
    // With the data slot empty, send2 stops before the "Calling stream send" line, which the
    // motion path above logs even when it refuses.
    EXPECT_EQ(connectionLog(),
              (std::vector<std::string>{"send2 thread id: " + threadId.str(), tagged("targetPort: 4433")}));
}

TEST_F(ChannelRoutingTest, EachChannelLessSendOpensItsOwnUnannouncedStream)
{
    std::vector<std::string> pieces;
    // One element is added for each callback, so the length of pieces tells a whole reply from a
    // split one.
    connection->setVVMode(true, [&](unsigned char* data, unsigned long size) {
        pieces.emplace_back(reinterpret_cast<char*>(data), size);
    });
    StdoutCapture out;
    const uint8_t data[] = {'a', 'b'};
    ASSERT_TRUE(connection->send(data, 2, QUIC_SEND_FLAG_FIN));
    ASSERT_TRUE(connection->send(data, 1, QUIC_SEND_FLAG_FIN));
    // One StreamSend after each start shows that no channel name was sent ahead of the payload.
    EXPECT_EQ(fake.callNames(), (std::vector<std::string>{"StreamOpen", "StreamStart", "StreamSend",
                                                          "StreamOpen", "StreamStart", "StreamSend"}));
    const auto sends = fake.callsOf("StreamSend");
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_NE(sends[0].handle, sends[1].handle);
    EXPECT_EQ(sends[0].bytes, bytesOf("ab"));
    EXPECT_EQ(connection->getStreamMapSize(), 0u);

    // VV mode reached the stream: the reply comes whole when the server ends.
    fake.receive(sends[0].handle, {"re"});
    fake.receive(sends[0].handle, {"ply"});
    fake.peerSendShutdown(sends[0].handle);
    EXPECT_EQ(pieces, (std::vector<std::string>{"reply"}));
    // The reply went to the VV callback alone, not to a channel callback as well.
    EXPECT_TRUE(received.empty());
}

TEST_F(ChannelRoutingTest, CloseStreamShutsTheDedicatedStreamDownAndForgetsIt)
{
    StdoutCapture out;
    ASSERT_TRUE(connection->openStream2("imu_"));
    const HQUIC imu = fake.lastStream();
    fake.clearCalls();
    connection->closeStream("imu_");
    const auto shutdowns = fake.callsOf("StreamShutdown");
    ASSERT_EQ(shutdowns.size(), 1u);
    EXPECT_EQ(shutdowns[0].handle, imu);
    EXPECT_EQ(shutdowns[0].flags, static_cast<uint64_t>(QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL));
    // Closing empties the slot at once, without waiting for the shutdown to complete, so the send
    // is refused.
    EXPECT_FALSE(sendByte("imu_"));
    connection->closeStream("vid_"); // nothing open there: nothing happens
    EXPECT_EQ(fake.callsOf("StreamShutdown").size(), 1u);
}

TEST_F(ChannelRoutingTest, CallbacksAreTheConnectionsCopy)
{
    StdoutCapture out;
    ASSERT_TRUE(connection->openStream2("imu_"));
    const HQUIC imu = fake.lastStream();
    // Changes the fixture's map after the connection was made. A connection that only referred to
    // the map would run this callback at the receive below and fail the test.
    callbacks["imu_"] = [](unsigned char*, unsigned long) {
        ADD_FAILURE() << "a later registration was used";
    };
    fake.receive(imu, {"sample"});
    EXPECT_EQ(received, (std::vector<std::string>{"imu_:sample"}));
}

} // namespace
} // namespace clienttest
