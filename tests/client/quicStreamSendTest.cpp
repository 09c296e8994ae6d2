// QuicStream's two send paths: the plain send with the caller's flags and
// the send behind the 12-byte channel header; send-block ownership.

#include <cstring>
#include <thread>

#include "streamFixture.h"

namespace clienttest {
namespace {

class QuicStreamSendTest : public StreamFixture {
protected:
    std::shared_ptr<quicclient::client::QuicStream> openStream(const std::string& name = "vid_")
    {
        auto stream = makeStream();
        stream->setChannelName(name);
        StdoutCapture out;
        EXPECT_TRUE(stream->openStream(name));
        handle = fake.lastStream();
        fake.completeSends(handle); // the announcement
        fake.clearCalls();
        logs.clear();
        return stream;
    }
    HQUIC handle = nullptr;
};

TEST_F(QuicStreamSendTest, SendCopiesTheBytesAndReleasesTheBlockOnCompletion)
{
    auto stream = openStream();
    uint8_t data[5] = {1, 2, 3, 4, 5};
    StdoutCapture out;
    ASSERT_TRUE(stream->send(data, sizeof data, QUIC_SEND_FLAG_NONE));
    std::memset(data, 0xEE, sizeof data); // the caller's buffer may change at once
    EXPECT_EQ(out.take(), "*");
    const FakeCall send = fake.callsOf("StreamSend").at(0);
    EXPECT_EQ(send.bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(send.count, 1u);
    auto* block = static_cast<QUIC_BUFFER*>(send.context);
    EXPECT_EQ(block->Length, 5u);
    EXPECT_EQ(block->Buffer[0], 1); // the transport's copy is untouched
    EXPECT_EQ(streamLog(),
              (std::vector<std::string>{withAddress(stream.get(), "vid_"), withAddress(stream.get(), "$")}));
    EXPECT_EQ(fake.pendingSendCount(handle), 1u);
    fake.completeSends(handle); // releases the block (checked by the sanitizer builds)
    EXPECT_EQ(fake.pendingSendCount(handle), 0u);
}

TEST_F(QuicStreamSendTest, SendPassesTheCallersFlagsThrough)
{
    const QUIC_SEND_FLAGS flags[] = {QUIC_SEND_FLAG_NONE,
                                     QUIC_SEND_FLAG_ALLOW_0_RTT,
                                     QUIC_SEND_FLAG_START,
                                     QUIC_SEND_FLAG_FIN,
                                     QUIC_SEND_FLAG_START | QUIC_SEND_FLAG_FIN,
                                     QUIC_SEND_FLAG_DGRAM_PRIORITY,
                                     QUIC_SEND_FLAG_DELAY_SEND};
    auto stream = openStream();
    const uint8_t byte = 7;
    StdoutCapture out;
    for (QUIC_SEND_FLAGS flag : flags) {
        ASSERT_TRUE(stream->send(&byte, 1, flag));
        EXPECT_EQ(fake.calls().back().flags, static_cast<uint64_t>(flag));
    }
}

TEST_F(QuicStreamSendTest, EmptySendWithFinOnlyEndsTheDirection)
{
    auto stream = openStream();
    StdoutCapture out;
    ASSERT_TRUE(stream->send(nullptr, 0, QUIC_SEND_FLAG_FIN));
    const FakeCall send = fake.callsOf("StreamSend").at(0);
    EXPECT_TRUE(send.bytes.empty());
    EXPECT_EQ(send.flags, static_cast<uint64_t>(QUIC_SEND_FLAG_FIN));
}

TEST_F(QuicStreamSendTest, SendOnAStreamNotOpenIsRefusedWithoutTransportCalls)
{
    auto stream = makeStream();
    stream->setChannelName("imu_");
    const uint8_t byte = 1;
    StdoutCapture out;
    EXPECT_FALSE(stream->send(&byte, 1, QUIC_SEND_FLAG_NONE));
    EXPECT_FALSE(stream->send(&byte, 1, QUIC_SEND_FLAG_NONE, "vid_"));
    EXPECT_EQ(out.take(), "");
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_EQ(streamLog(), (std::vector<std::string>{withAddress(stream.get(), "QuicStream Constructor2"),
                                                     withAddress(stream.get(), "imu_"),
                                                     withAddress(stream.get(), "end of send"),
                                                     withAddress(stream.get(), "vid_")}));
}

TEST_F(QuicStreamSendTest, RefusedSendReportsAndReleasesItsBlock)
{
    auto stream = openStream();
    fake.setStatus("StreamSend", QUIC_STATUS_ABORTED);
    const uint8_t data[3] = {1, 2, 3};
    StdoutCapture out;
    EXPECT_FALSE(stream->send(data, 3, QUIC_SEND_FLAG_NONE));
    EXPECT_EQ(streamLog().back(), withAddress(stream.get(), "Failed to send stream"));
    EXPECT_FALSE(stream->send(data, 3, QUIC_SEND_FLAG_NONE, "vid_"));
    EXPECT_EQ(out.take(), "**$Failed to send stream... (ABORTED)\n");
    // Nothing is left with the transport; the sanitizer builds would report
    // the blocks had they not been released.
    EXPECT_EQ(fake.pendingSendCount(handle), 0u);
}

TEST_F(QuicStreamSendTest, BlocksATransportNeverGaveBackAreReleasedWhenTheHandleCloses)
{
    auto stream = openStream();
    const uint8_t data[64] = {};
    StdoutCapture out;
    ASSERT_TRUE(stream->send(data, sizeof data, QUIC_SEND_FLAG_NONE));
    ASSERT_TRUE(stream->send(data, sizeof data, QUIC_SEND_FLAG_NONE, "vid_"));
    fake.completeSendsOnClose = false;
    stream->closeStream();
    EXPECT_TRUE(fake.isClosed(handle));
    // Both blocks are released by the close; the sanitizer builds check it.
    EXPECT_EQ(fake.pendingSendCount(handle), 2u);
}

// The connection ends a stream on a transport thread (its last event closes
// the handle) while the app thread is inside StreamSend on it. The transport
// frees a handle in StreamClose, so the close must wait until the send has
// left the transport; and the block of a refused send is released once.
TEST_F(QuicStreamSendTest, HandleEndedDuringASendIsClosedOnceTheSendHasReturned)
{
    for (const QUIC_STATUS status : {QUIC_STATUS_PENDING, QUIC_STATUS_ABORTED}) {
        SCOPED_TRACE(status);
        auto stream = openStream();
        fake.setStatus("StreamSend", status);
        int endedDuringSend = 0;
        fake.whileSending = [&](HQUIC h) {
            ++endedDuringSend;
            std::thread worker([&] { fake.streamShutdownComplete(h); });
            worker.join();
        };
        const uint8_t data[64] = {};
        StdoutCapture out;
        EXPECT_EQ(stream->send(data, sizeof data, QUIC_SEND_FLAG_NONE), status == QUIC_STATUS_PENDING);
        fake.whileSending = nullptr;
        EXPECT_EQ(endedDuringSend, 1);
        const auto violations = fake.violations();
        EXPECT_TRUE(violations.empty()) << violations.front();
        EXPECT_EQ(fake.countOf("StreamClose", handle), 1u);
        EXPECT_TRUE(fake.isClosed(handle));
        EXPECT_FALSE(stream->isOpened());
        // A later send finds no handle and never reaches the transport.
        fake.clearCalls();
        EXPECT_FALSE(stream->send(data, sizeof data, QUIC_SEND_FLAG_NONE, "vid_"));
        EXPECT_EQ(fake.countOf("StreamSend", handle), 0u);
        fake.setStatus("StreamSend", QUIC_STATUS_PENDING);
    }
}

TEST_F(QuicStreamSendTest, ChannelHeaderLayout)
{
    struct Case {
        std::string name;
        std::string payload;
        std::vector<uint8_t> wire;
    };
    const Case cases[] = {
        {"vid_", "\x01\x02", {0x76, 0x69, 0x64, 0x5F, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02}},
        {"abcdefghijkl", "Z", bytesOf("abcdefghijklZ")},
        {"abcdefghijklmno", "Z", bytesOf("abcdefghijklZ")},
        {"imu_", "", {0x69, 0x6D, 0x75, 0x5F, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    auto stream = openStream();
    StdoutCapture out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clearCalls();
        // FIN is asked for but never applied by this send.
        ASSERT_TRUE(stream->send(reinterpret_cast<const uint8_t*>(c.payload.data()),
                                 static_cast<uint32_t>(c.payload.size()), QUIC_SEND_FLAG_FIN, c.name));
        const FakeCall send = fake.callsOf("StreamSend").at(0);
        EXPECT_EQ(send.bytes, c.wire);
        EXPECT_EQ(send.flags, static_cast<uint64_t>(QUIC_SEND_FLAG_NONE));
        EXPECT_EQ(static_cast<QUIC_BUFFER*>(send.context)->Length, c.wire.size());
    }
    EXPECT_EQ(out.take(), "*$*$*$*$");
}

TEST_F(QuicStreamSendTest, ChannelHeaderSendPrintsUnusualSuccessStatuses)
{
    auto stream = openStream();
    const uint8_t byte = 1;
    StdoutCapture out;
    fake.setStatus("StreamSend", QUIC_STATUS_SUCCESS);
    ASSERT_TRUE(stream->send(&byte, 1, QUIC_SEND_FLAG_NONE, "vid_"));
    fake.setStatus("StreamSend",
                   static_cast<QUIC_STATUS>(-1)); // a success that is neither SUCCESS nor PENDING
    ASSERT_TRUE(stream->send(&byte, 1, QUIC_SEND_FLAG_NONE, "vid_"));
    EXPECT_EQ(out.take(), "*$*$Streamsend Result: UNKNOWN");
}

TEST_F(QuicStreamSendTest, ChannelHeaderSendRefusesPayloadsTheHeaderWouldOverflow)
{
    auto stream = openStream();
    const uint8_t byte = 1;
    StdoutCapture out;
    // The payload is never read: the size alone decides.
    EXPECT_FALSE(stream->send(&byte, UINT32_MAX - 11, QUIC_SEND_FLAG_NONE, "vid_"));
    EXPECT_TRUE(fake.callsOf("StreamSend").empty());
}

} // namespace
} // namespace clienttest
