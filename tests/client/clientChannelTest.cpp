// NaloQuicClient channel and connection calls: state checks, the send-flag
// table, forwarding to the connection, reconnects and callback hand-over.

#include "clientFixture.h"

namespace clienttest {
namespace {

// Checks the client's public calls by what reaches the recording msquic table, what is printed and
// what is logged. A call passes the client's own state check, then goes to the current connection,
// which uses a dedicated stream for a named channel and a fresh stream for a send without one. A
// connect replaces the current connection and retires the old one until its shutdown is complete.
// Callbacks are handed over at connect, so a registration affects the next connection, not the
// current one.
class ClientChannelTest : public ClientFixture {};

TEST_F(ClientChannelTest, CallsBeforeInitializeReportFalse)
{
    makeClient();
    {
        StdoutCapture out;
        EXPECT_FALSE(client->connect("127.0.0.1", 4433));
        EXPECT_EQ(out.take(), "Connecting...\n\nNaloQuicClient is not initialized");
    }
    EXPECT_EQ(client->getConnection(), nullptr);
    const uint8_t byte = 1;
    {
        StdoutCapture out;
        EXPECT_FALSE(client->send(&byte, 1, 0, "vid_"));
        EXPECT_EQ(out.take(), "\nNaloQuicClient is not initialized\n");
    }
    uint8_t mutableByte = 1;
    {
        // The send without a channel refuses silently, while the named one above prints its
        // reason.
        StdoutCapture out;
        EXPECT_FALSE(client->send(&mutableByte, 1, 0));
        EXPECT_EQ(out.take(), "");
    }
    logs.clear();
    EXPECT_FALSE(client->openStream("vid_"));
    EXPECT_TRUE(clientLog().empty());
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(client->getStreamSize(), 0u);
    // closeStream returns nothing, so the empty call record below is the evidence that it did
    // nothing.
    client->closeStream("vid_");
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(ClientChannelTest, ConnectStartsAConnectionAndLogsItsAddress)
{
    makeClient();
    ASSERT_TRUE(client->initialize());
    // Drops the lines from initialize, so that the comparison below sees those of connect alone.
    logs.clear();
    StdoutCapture out;
    ASSERT_TRUE(client->connect("127.0.0.1", 4433));
    const std::string printed = out.take();
    EXPECT_EQ(printed.rfind("Connecting...\n", 0), 0u);
    EXPECT_NE(printed.find("Connected to the QUIC server...\n"), std::string::npos);
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(client->getConnection()));
    // The log line is the bare address of the connection object, without any text around it.
    EXPECT_EQ(clientLog(), (std::vector<std::string>{address}));
    const FakeCall start = fake.callsOf("ConnectionStart").at(0);
    EXPECT_EQ(start.text, "127.0.0.1");
    EXPECT_EQ(start.count, 4433u);
    EXPECT_FALSE(client->isConnected()); // started, not yet usable
    fake.connected(fake.lastConnection());
    // The handshake alone does not count as connected: isConnected turns true once the resumption
    // ticket has arrived as well.
    EXPECT_FALSE(client->isConnected());
    fake.ticket(fake.lastConnection(), 10);
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(client->getNumQuicConnections(), 3400u);
}

TEST_F(ClientChannelTest, FailedStartKeepsTheConnectionObject)
{
    makeClient();
    ASSERT_TRUE(client->initialize());
    // Only the start is made to fail, so the connection handle has already been opened and has to
    // be closed again.
    fake.setStatus("ConnectionStart", QUIC_STATUS_INVALID_PARAMETER);
    StdoutCapture out;
    EXPECT_FALSE(client->connect("127.0.0.1", 4433));
    EXPECT_NE(out.take().find("\nFailed to connect\n"), std::string::npos);
    // The object outlives its closed handle, so a non-null getConnection() does not mean that
    // connect succeeded.
    EXPECT_NE(client->getConnection(), nullptr);
    EXPECT_EQ(fake.countOf("ConnectionClose", fake.lastConnection()), 1u);
    const uint8_t byte = 1;
    EXPECT_FALSE(client->send(&byte, 1, 0, "vid_"));
    StdoutCapture openOut;
    EXPECT_FALSE(client->openStream("vid_"));
}

TEST_F(ClientChannelTest, SendFlagTable)
{
    struct Case {
        int value;
        QUIC_SEND_FLAGS flags;
    };
    // Values are matched whole, not bit by bit. 6 is the one combination with an entry of its own;
    // 3, which is 1 plus 2, falls to FIN like other unlisted values, negative ones included.
    const Case cases[] = {
        {0, QUIC_SEND_FLAG_NONE},
        {1, QUIC_SEND_FLAG_ALLOW_0_RTT},
        {2, QUIC_SEND_FLAG_START},
        {4, QUIC_SEND_FLAG_FIN},
        {6, QUIC_SEND_FLAG_START | QUIC_SEND_FLAG_FIN},
        {8, QUIC_SEND_FLAG_DGRAM_PRIORITY},
        {16, QUIC_SEND_FLAG_DELAY_SEND},
        {3, QUIC_SEND_FLAG_FIN},
        {5, QUIC_SEND_FLAG_FIN},
        {7, QUIC_SEND_FLAG_FIN},
        {9, QUIC_SEND_FLAG_FIN},
        {15, QUIC_SEND_FLAG_FIN},
        {32, QUIC_SEND_FLAG_FIN},
        {-1, QUIC_SEND_FLAG_FIN},
    };
    connectedClient();
    StdoutCapture out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // A fresh channel stream per case: a FIN ends the previous one.
        ASSERT_TRUE(client->openStream("vid_"));
        const uint8_t byte = 9;
        ASSERT_TRUE(client->send(&byte, 1, c.value, "vid_"));
        // The send must be the last recorded call, or the flags checked next would belong to
        // another one.
        EXPECT_EQ(fake.calls().back().fn, "StreamSend");
        EXPECT_EQ(fake.calls().back().flags, static_cast<uint64_t>(c.flags));
    }
}

TEST_F(ClientChannelTest, ChannelCallsForwardToTheDedicatedStreams)
{
    connectedClient();
    logs.clear();
    StdoutCapture out;
    ASSERT_TRUE(client->openStream("imu_"));
    EXPECT_EQ(clientLog(), (std::vector<std::string>{tagged("opening stream")}));
    const HQUIC imu = fake.lastStream();
    ASSERT_TRUE(client->openStream("vid_"));
    // The client reports the size of the stream table, which the dedicated streams do not enter.
    EXPECT_EQ(client->getStreamSize(), 0u);

    logs.clear();
    const uint8_t sample[] = {1, 2, 3};
    ASSERT_TRUE(client->send(sample, 3, 0, "imu_"));
    EXPECT_EQ(clientLog(), (std::vector<std::string>{tagged("quicConnection")}));
    // vid_ was opened later, yet the sample goes out on the imu_ stream: the name decides, not the
    // order of opening.
    EXPECT_EQ(fake.calls().back().handle, imu);
    EXPECT_EQ(fake.calls().back().bytes, (std::vector<uint8_t>{1, 2, 3}));

    client->closeStream("imu_");
    // The slot is empty after closeStream, so sending needs another openStream first.
    EXPECT_FALSE(client->send(sample, 3, 0, "imu_"));
}

TEST_F(ClientChannelTest, SizesThatDoNotFitThirtyTwoBitsAreRefused)
{
    connectedClient();
    StdoutCapture out;
    ASSERT_TRUE(client->openStream("vid_"));
    fake.clearCalls();
    uint8_t byte = 1; // never read: the size alone decides
    // This is 4294967296, one more than 32 bits can hold. Cut to 32 bits it would become 0, and
    // tooLarge + 5 would become 5, a plausible length that reads past the single byte. The shift
    // needs a 64-bit size_t.
    const size_t tooLarge = size_t{1} << 32;
    EXPECT_FALSE(client->send(&byte, tooLarge, 0, "vid_"));
    EXPECT_FALSE(client->send(&byte, tooLarge + 5, 0));
    // The refusal comes before any msquic call, so the send without a channel has not opened a
    // stream either.
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(ClientChannelTest, CallbacksReachOnlyConnectionsMadeAfterTheirRegistration)
{
    std::vector<std::string> got;
    auto recorder = [&](const char* tag) {
        // tag is captured by value because recorder's parameter is gone by the time the callback
        // runs.
        return [&got, tag](unsigned char* data, unsigned long size) {
            got.push_back(std::string(tag) + ":" + std::string(reinterpret_cast<char*>(data), size));
        };
    };
    makeClient();
    ASSERT_TRUE(client->initialize());
    client->registerCallback("vid_", recorder("first"));
    client->registerCallback("vid_", recorder("second")); // replaces the first
    StdoutCapture out;
    ASSERT_TRUE(client->connect("127.0.0.1", 4433));
    // The current connection already has its callbacks, so this one waits in the client for the
    // next connect.
    client->registerCallback("imu_", recorder("late"));
    ASSERT_TRUE(client->openStream("vid_"));
    fake.receive(fake.lastStream(), {"a"});
    ASSERT_TRUE(client->openStream("imu_"));
    // Clears the lines written by opening the streams, so that the count below covers the receive
    // alone.
    logs.clear();
    fake.receive(fake.lastStream(), {"b"}); // no "imu_" callback on this connection
    EXPECT_EQ(got, (std::vector<std::string>{"second:a"}));
    EXPECT_EQ(logs.of("QuicStream").size(), 1u); // the one dropped-data line

    ASSERT_TRUE(client->connect("127.0.0.1", 4433));
    // Streams do not carry over to the new connection, so the channel has to be opened again.
    ASSERT_TRUE(client->openStream("imu_"));
    fake.receive(fake.lastStream(), {"c"});
    EXPECT_EQ(got, (std::vector<std::string>{"second:a", "late:c"}));
}

TEST_F(ClientChannelTest, ReconnectRetiresTheOldConnectionUntilItsShutdownCompletes)
{
    const HQUIC first = connectedClient();
    // Kept for its address: the object is deleted by the last connect below, so the pointer must
    // not be followed after that.
    auto* firstObject = client->getConnection();
    StdoutCapture out;
    ASSERT_TRUE(client->connect("127.0.0.1", 4433));
    EXPECT_NE(out.take().find("\nClosing current streams and connection...\n"), std::string::npos);
    EXPECT_EQ(fake.countOf("ConnectionShutdown", first), 1u);
    EXPECT_EQ(fake.countOf("ConnectionClose", first), 0u); // still shutting down
    // The retired object still exists at this point, so the new one cannot share its address.
    EXPECT_NE(client->getConnection(), firstObject);
    EXPECT_EQ(logs.count("NaloQuicConnection", withAddress(firstObject, "Destroying NaloQuicConnection")),
              0u);

    fake.connectionShutdownComplete(first); // closes its own handle
    EXPECT_EQ(fake.countOf("ConnectionClose", first), 1u);
    StdoutCapture again;
    ASSERT_TRUE(client->connect("127.0.0.1", 4433)); // now deletes the retired one
    EXPECT_EQ(logs.count("NaloQuicConnection", withAddress(firstObject, "Destroying NaloQuicConnection")),
              1u);
    // Still one: deleting the object does not close again the handle that the completed shutdown
    // already closed.
    EXPECT_EQ(fake.countOf("ConnectionClose", first), 1u);
}

TEST_F(ClientChannelTest, DestroyingTheClientClosesRetiredConnectionsStillShuttingDown)
{
    const HQUIC first = connectedClient();
    StdoutCapture out;
    // The first connection gets no shutdown-complete event in this test, so it is still retired
    // when the client goes.
    ASSERT_TRUE(client->connect("127.0.0.1", 4433));
    const HQUIC second = fake.lastConnection();
    client.reset();
    EXPECT_EQ(fake.countOf("ConnectionClose", first), 1u);
    EXPECT_EQ(fake.countOf("ConnectionClose", second), 1u);
    const auto names = fake.callNames();
    // The msquic table cannot be used after MsQuicClose, so both connections must be closed before
    // it.
    EXPECT_EQ(names.back(), "MsQuicClose");
}

TEST_F(ClientChannelTest, ChannelLessSendUsesAFreshStreamWithTheClientsVVMode)
{
    std::vector<std::string> pieces;
    makeClient();
    client->setVVMode(true)->setClientAsKinect();
    client->setTestCallback([&](unsigned char* data, unsigned long size) {
        pieces.emplace_back(reinterpret_cast<char*>(data), size);
    });
    ASSERT_TRUE(client->initialize());
    StdoutCapture out;
    ASSERT_TRUE(client->connect("127.0.0.1", 4433));
    uint8_t request[] = {'q'};
    // 4 is the client's value for FIN, which ends the request so that the server can answer it as
    // a whole.
    ASSERT_TRUE(client->send(request, 1, 4));
    const HQUIC stream = fake.lastStream();
    EXPECT_EQ(fake.calls().back().flags, static_cast<uint64_t>(QUIC_SEND_FLAG_FIN));
    fake.receive(stream, {"whole "});
    fake.receive(stream, {"reply"});
    fake.peerSendShutdown(stream);
    // Two receives give one piece, delivered when the server ends its side.
    EXPECT_EQ(pieces, (std::vector<std::string>{"whole reply"}));
}

} // namespace
} // namespace clienttest
