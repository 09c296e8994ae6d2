// The library's Android branch: compiled with __ANDROID__ it logs through
// <android/log.h> and liblog (here a stub that records each call). Every line
// must reach __android_log_print at information priority, tagged with its
// class's name, in one of the formats readers of the device log rely on.

#include <gtest/gtest.h>

#include <android/log.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quicclient/client/NaloQuicClient.h"
#include "stubLiblog.h"
#include "tests/support/fakequic/handleChecks.h"

namespace {

using quicclient::client::NaloQuicClient;
using stubliblog::Record;

// An address as the standard stream output prints a pointer.
std::string addressOf(const void* object)
{
    // The tests compare whole log lines, so the text built here must match the library's character
    // for character, "0x" prefix included.
    std::ostringstream text;
    text << object;
    return text.str();
}

// Gives the calling thread's id. An expectation built from it holds only when the library logs
// that line on the test's own thread, which the fake's callbacks are expected to do.
std::string threadIdText()
{
    std::ostringstream text;
    text << std::this_thread::get_id();
    return text.str();
}

// The numeric priority comes first, so a failed match shows for instance "4 NaloQuicClient [%s]
// Closing connections", where 4 is ANDROID_LOG_INFO.
std::string describe(const Record& r)
{
    return std::to_string(r.priority) + " " + r.tag + " [" + r.format + "] " + r.line;
}

// True when want appears in got in the same order (other lines may lie between).
::testing::AssertionResult inOrder(const std::vector<Record>& got, const std::vector<Record>& want)
{
    // Index of the first wanted record not yet found. Each record in got can satisfy at most one
    // wanted record, so a line wanted twice must have been logged twice. With want A, B and got A,
    // X, B it goes 1, 1, 2 and the match succeeds.
    size_t next = 0;
    for (const Record& r : got) {
        if (next < want.size() && r.priority == want[next].priority && r.tag == want[next].tag &&
            r.format == want[next].format && r.line == want[next].line) {
            ++next;
        }
    }
    if (next == want.size()) return ::testing::AssertionSuccess();
    std::string all;
    for (const Record& r : got) all += "\n  " + describe(r);
    // Here next is below want.size(), so the index is valid. The record named as missing may still
    // appear in the list, but too early to keep the order.
    return ::testing::AssertionFailure() << "missing " << describe(want[next]) << " in:" << all;
}

class AndroidBranchTest : public testing::Test {
protected:
    // The stub's records live for the whole process, so lines left by an earlier test are dropped
    // before this one starts.
    void SetUp() override { stubliblog::take(); }
    void TearDown() override
    {
        // The client has to be gone before the handle check, because its destruction is part of
        // what must leave the fake's handles closed.
        client.reset();
        clienttest::expectHandlesClean(fake);
    }

    // Starts a connection but does not report it as established: a test that needs that calls
    // fake.connected() itself. The checks are EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    NaloQuicClient& connectedClient()
    {
        client = std::make_unique<NaloQuicClient>("", "", true, 0, fake.loader());
        EXPECT_TRUE(client->initialize());
        EXPECT_TRUE(client->connect("127.0.0.1", 4433));
        return *client;
    }

    std::string clientAddress() const { return addressOf(client.get()); }
    // The context registered with the connection's handle is the object whose address the
    // connection's log lines carry.
    std::string connectionAddress() { return addressOf(fake.contextOf(fake.lastConnection())); }

    // Declared before client, so it is destroyed after it: the client works through this fake's
    // loader.
    clienttest::FakeMsQuic fake;
    std::unique_ptr<NaloQuicClient> client;
};

TEST_F(AndroidBranchTest, ClientLinesUseItsTagAndBothFormats)
{
    NaloQuicClient& c = connectedClient();
    // Read while the connection is open; the lines are only collected after it has been closed.
    const std::string connection = connectionAddress();
    ASSERT_TRUE(c.openStream("vid_"));
    const uint8_t byte = 7;
    (void)c.send(&byte, 1, 0, "vid_");
    c.closeConnections();
    // The records reach back to SetUp, so lines logged while connecting are matched too. The first
    // expected line is the bare connection address, and the two with "<%s> %s" carry the client's
    // own address instead.
    EXPECT_TRUE(inOrder(
        stubliblog::take(),
        {
            {ANDROID_LOG_INFO, "NaloQuicClient", "%s", connection},
            {ANDROID_LOG_INFO, "NaloQuicClient", "<%s> %s", "<" + clientAddress() + "> opening stream"},
            {ANDROID_LOG_INFO, "NaloQuicClient", "<%s> %s", "<" + clientAddress() + "> quicConnection"},
            {ANDROID_LOG_INFO, "NaloQuicClient", "%s", "Closing connections"},
        }));
}

TEST_F(AndroidBranchTest, ConnectionLinesCarryItsAddressOrTheirOwnFormat)
{
    NaloQuicClient& c = connectedClient();
    const std::string self = "<" + connectionAddress() + "> ";
    // Asked before the connected event, so the answer is false, and the "Not connected yet" line
    // is expected ahead of the callback's line.
    EXPECT_FALSE(c.isConnected());
    fake.connected(fake.lastConnection());
    ASSERT_TRUE(c.openStream("imu_"));
    // Taken right after the open, while the newest stream is certain to be the "imu_" one.
    const std::string imuStream = addressOf(fake.contextOf(fake.lastStream()));
    const uint8_t sample[] = {1, 2, 3};
    ASSERT_TRUE(c.send(sample, sizeof sample, 0, "imu_"));
    const std::string tag = "NaloQuicConnection";
    EXPECT_TRUE(inOrder(
        stubliblog::take(),
        {
            {ANDROID_LOG_INFO, tag, "<%s> %s", self + "NaloQuicConnection Constructor"},
            {ANDROID_LOG_INFO, tag, "ticketLength3: %u", "ticketLength3: 0"},
            {ANDROID_LOG_INFO, tag, "<%s> %s", self + "Not connected yet"},
            {ANDROID_LOG_INFO, tag, "callback thread id: %s", "callback thread id: " + threadIdText()},
            {ANDROID_LOG_INFO, tag, "<%s> %s", self + "opening imu stream"},
            {ANDROID_LOG_INFO, tag, "send2 thread id: %s", "send2 thread id: " + threadIdText()},
            {ANDROID_LOG_INFO, tag, "<%s> %s", self + "targetPort: 4433"},
            {ANDROID_LOG_INFO, tag, "imu streamAddr: %s", "imu streamAddr: " + imuStream},
        }));
}

TEST_F(AndroidBranchTest, StreamLinesCarryItsAddress)
{
    NaloQuicClient& c = connectedClient();
    ASSERT_TRUE(c.openStream("vid_"));
    const HQUIC handle = fake.lastStream();
    const std::string self = "<" + addressOf(fake.contextOf(handle)) + "> ";
    // The test sends nothing itself: opening the stream already made a send, and completing that
    // one yields the expected SEND_COMPLETE line. It has to happen before the connections are
    // closed.
    fake.completeSends(handle);
    c.closeConnections();
    EXPECT_TRUE(
        inOrder(stubliblog::take(),
                {
                    {ANDROID_LOG_INFO, "QuicStream", "<%s> %s", self + "QuicStream Constructor2"},
                    {ANDROID_LOG_INFO, "QuicStream", "<%s> %s", self + "Opening a new stream as..."},
                    {ANDROID_LOG_INFO, "QuicStream", "<%s> %s", self + "QUIC_STREAM_EVENT_SEND_COMPLETE"},
                }));
}

// Over a whole session, no line of any class strays from its priority, tag
// or formats, and an address prefix is always "0x" and lower-case hex.
TEST_F(AndroidBranchTest, EveryLineOfASessionKeepsPriorityTagAndFormat)
{
    // Serves two checks: the formats each tag may use, and the full set of tags that the session
    // must produce.
    const std::map<std::string, std::set<std::string>> formatsOf = {
        {"NaloQuicClient", {"%s", "<%s> %s"}},
        {"NaloQuicConnection",
         {"<%s> %s", "callback thread id: %s", "send2 thread id: %s", "imu streamAddr: %s",
          "ticketLength3: %u"}},
        {"QuicStream", {"<%s> %s"}},
    };
    // The tail is [\s\S]* because "." does not match a line feed, and regex_match must cover the
    // whole line even when the text contains one.
    const std::regex addressPrefix(R"(<0x[0-9a-f]+> [\s\S]*)");

    NaloQuicClient& c = connectedClient();
    EXPECT_FALSE(c.isConnected());
    const HQUIC connection = fake.lastConnection();
    fake.connected(connection);
    fake.ticket(connection, 64);
    EXPECT_TRUE(c.isConnected());
    ASSERT_TRUE(c.openStream("imu_"));
    ASSERT_TRUE(c.openStream("vid_"));
    const uint8_t data[] = {1, 2, 3, 4};
    EXPECT_TRUE(c.send(data, sizeof data, 0, "imu_"));
    EXPECT_TRUE(c.send(data, sizeof data, 4, "vid_"));
    // Runs before the peer's stream exists, so the echo and the completions go to the streams the
    // client opened.
    for (HQUIC stream : fake.streams()) {
        fake.receive(stream, {"echo"});
        fake.completeSends(stream);
    }
    fake.peerStreamStarted(connection, fake.newPeerStream(connection));
    c.closeStream("imu_");
    c.closeConnections();
    // Destroyed before the records are taken, so lines logged by the destructors are checked as
    // well. The reset in TearDown then finds an empty pointer and does nothing.
    client.reset();

    const std::vector<Record> lines = stubliblog::take();
    std::set<std::string> tagsSeen;
    for (const Record& r : lines) {
        SCOPED_TRACE(describe(r));
        EXPECT_EQ(r.priority, ANDROID_LOG_INFO);
        // Must stop the test on an unknown tag, since formatsOf.at() below would throw for it.
        ASSERT_EQ(formatsOf.count(r.tag), 1u);
        EXPECT_EQ(formatsOf.at(r.tag).count(r.format), 1u);
        if (r.format == "<%s> %s") {
            EXPECT_TRUE(std::regex_match(r.line, addressPrefix));
        }
        tagsSeen.insert(r.tag);
    }
    // Without this a class that logged nothing would pass unnoticed. Each tag seen is a key of the
    // map, so equal sizes (3 and 3) mean the same set.
    EXPECT_EQ(tagsSeen.size(), formatsOf.size());
}

} // namespace
