// A peer that vanishes while our data is outstanding is declared gone after
// the disconnect timeout (DisconnectTimeoutMs), long before the idle
// timeout; a quiet connection with nothing outstanding is left alone.
#include "tests/support/quic/lossyRelay.h"
#include "tests/support/quic/quicHarness.h"

#include <gtest/gtest.h>

#include <chrono>

namespace nalo::transport_test {
using namespace nalo::testsupport;
namespace {

constexpr uint32_t kDisconnectTimeoutMs = 1000;
// Far above the disconnect timeout, so only the disconnect can end the case.
constexpr uint64_t kIdleTimeoutMs = 60'000;
// However loaded the machine, the loss is declared well before the idle
// timeout; this only bounds the wait.
constexpr std::chrono::milliseconds kDeclaredWithin{20'000};

class VanishingPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ServerOptions server;
        server.settings.idleTimeoutMs(kIdleTimeoutMs);
        server.behaviour.peerStreams.echo = true;
        const uint16_t serverPort = h_.startServer(server);
        LossProfile clean;
        clean.lossRate = clean.reorderRate = clean.duplicateRate = 0;
        relay_ = std::make_unique<LossyRelay>(serverPort, clean);
        ClientOptions client;
        client.settings.idleTimeoutMs(kIdleTimeoutMs).disconnectTimeoutMs(kDisconnectTimeoutMs);
        client_ = h_.connect(h_.clientConfiguration(client), relay_->port());
        ASSERT_TRUE(h_.log().waitFor(client_, QUIC_CONNECTION_EVENT_CONNECTED)) << describe(h_.log().all());
        stream_ = client_->openStream();
        ASSERT_TRUE(QUIC_SUCCEEDED(stream_->start()));
        ASSERT_EQ(stream_->send("hello"), QUIC_STATUS_PENDING);
        ASSERT_TRUE(h_.log().waitUntil([&](const std::vector<RecordedEvent>&) {
            return stream_->received() == "hello";
        })) << describe(h_.log().of(stream_));
    }

    Harness h_;
    std::unique_ptr<LossyRelay> relay_;
    TestConnection* client_ = nullptr;
    TestStream* stream_ = nullptr;
};

TEST_F(VanishingPeer, IsDeclaredGoneAfterTheDisconnectTimeoutWhileDataIsOutstanding)
{
    relay_->dropFromClientAddress("127.0.0.1"); // the server hears nothing more
    const auto since = std::chrono::steady_clock::now();
    ASSERT_EQ(stream_->send(patternBytes(64 * 1024, 7)), QUIC_STATUS_PENDING);
    ASSERT_TRUE(
        h_.log().waitFor(client_, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT, kDeclaredWithin))
        << describe(h_.log().of(client_));
    const auto took = std::chrono::steady_clock::now() - since;
    EXPECT_GE(took, std::chrono::milliseconds(kDisconnectTimeoutMs));
    const RecordedEvent end = h_.log().first(client_, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
    EXPECT_EQ(end.status, QUIC_STATUS_CONNECTION_TIMEOUT);
    ASSERT_TRUE(h_.log().waitFor(client_, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE));
    // The outstanding send ends canceled, never as sent.
    ASSERT_TRUE(h_.log().waitFor(stream_, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE));
    EXPECT_EQ(stream_->sendsCompleted(), stream_->sendsAccepted());
    EXPECT_GE(stream_->sendsCanceled(), 1u);
}

TEST_F(VanishingPeer, QuietConnectionWithNothingOutstandingStaysUp)
{
    // Everything was acknowledged and nothing more is sent: three disconnect
    // timeouts of silence from a server that is still there are no loss.
    ASSERT_TRUE(h_.log().waitUntil([&](const std::vector<RecordedEvent>&) {
        return stream_->sendsCompleted() == stream_->sendsAccepted();
    }));
    EXPECT_FALSE(h_.log().waitFor(client_, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT,
                                  std::chrono::milliseconds(3 * kDisconnectTimeoutMs)))
        << describe(h_.log().of(client_));
    // And it still carries data.
    ASSERT_EQ(stream_->send(" again"), QUIC_STATUS_PENDING);
    EXPECT_TRUE(h_.log().waitUntil(
        [&](const std::vector<RecordedEvent>&) { return stream_->received() == "hello again"; }));
}

} // namespace
} // namespace nalo::transport_test
