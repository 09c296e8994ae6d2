// A stream whose start waits for stream credit the peer never grants, with a
// send already accepted: however the start ends, that send gets its one
// SEND_COMPLETE (canceled) before the stream's last event, so the app gets
// its buffer back.
#include "tests/support/quic/quicHarness.h"

#include <gtest/gtest.h>

namespace nalo::transport_test {
using namespace nalo::testsupport;
namespace {

struct WaitingStartCase {
    const char* name;
    QUIC_STREAM_START_FLAGS startFlags;
    bool shutdownWhileWaiting; // StreamShutdown(ABORT) before the start can happen
    QUIC_STATUS startStatus;
    bool shutdownCompleteFollows;
};

void PrintTo(const WaitingStartCase& c, std::ostream* os)
{
    *os << c.name;
}

class WaitingStart : public ::testing::TestWithParam<WaitingStartCase> {};

TEST_P(WaitingStart, AcceptedSendCompletesCanceled)
{
    const WaitingStartCase& c = GetParam();
    Harness h;
    ServerOptions server;
    server.settings = Settings().peerBidiStreamCount(0); // no client stream may ever open
    const uint16_t port = h.startServer(server);
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client)) << describe(h.log().all());

    // The send goes first: accepted on a stream that has not started, it waits
    // for the start.
    TestStream* stream = client->openStream();
    ASSERT_EQ(stream->send("queued behind the start"), QUIC_STATUS_PENDING);
    ASSERT_TRUE(QUIC_SUCCEEDED(stream->start(c.startFlags)));
    if (c.shutdownWhileWaiting) {
        ASSERT_TRUE(QUIC_SUCCEEDED(stream->shutdown(QUIC_STREAM_SHUTDOWN_FLAG_ABORT, 7)));
    }

    ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_START_COMPLETE)) << describe(h.log().all());
    EXPECT_EQ(h.log().first(stream, QUIC_STREAM_EVENT_START_COMPLETE).status, c.startStatus);
    ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_SEND_COMPLETE)) << describe(h.log().of(stream));
    const RecordedEvent sent = h.log().first(stream, QUIC_STREAM_EVENT_SEND_COMPLETE);
    EXPECT_TRUE(sent.canceled);
    if (c.shutdownCompleteFollows) {
        ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE))
            << describe(h.log().of(stream));
    }
    // Nothing more arrives once the stream has ended.
    stream->close();
    const auto events = h.log().of(stream);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().type, QUIC_STREAM_EVENT_START_COMPLETE) << describe(events);
    EXPECT_EQ(h.log().count(stream, QUIC_STREAM_EVENT_SEND_COMPLETE), 1u) << describe(events);
    EXPECT_EQ(stream->sendsCanceled(), 1u);
    EXPECT_EQ(events.back().type, c.shutdownCompleteFollows ? QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE
                                                            : QUIC_STREAM_EVENT_SEND_COMPLETE)
        << describe(events);
}

INSTANTIATE_TEST_SUITE_P(
    Transport, WaitingStart,
    ::testing::Values(WaitingStartCase{"AbortedByShutdown", QUIC_STREAM_START_FLAG_NONE, true,
                                       QUIC_STATUS_ABORTED, true},
                      WaitingStartCase{"FailBlocked", QUIC_STREAM_START_FLAG_FAIL_BLOCKED, false,
                                       QUIC_STATUS_STREAM_LIMIT_REACHED, false},
                      WaitingStartCase{"FailBlockedShutdownOnFail",
                                       QUIC_STREAM_START_FLAGS(QUIC_STREAM_START_FLAG_FAIL_BLOCKED |
                                                               QUIC_STREAM_START_FLAG_SHUTDOWN_ON_FAIL),
                                       false, QUIC_STATUS_STREAM_LIMIT_REACHED, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace nalo::transport_test
