// Transfers through a relay that drops, reorders and duplicates datagrams:
// every byte arrives intact and in order, every send completes, nothing hangs,
// also when the client moves to another local address halfway through.
#include "tests/support/quic/lossyRelay.h"
#include "tests/support/quic/quicHarness.h"

#include <gtest/gtest.h>

namespace nalo::transport_test {
using namespace nalo::testsupport;
namespace {

// Recovery from loss takes retransmission timeouts (hundreds of ms each,
// longer during the handshake); this bounds the whole transfer generously.
constexpr std::chrono::seconds kLossyTimeout{30};
constexpr size_t kSends = 32;
constexpr size_t kBytesPerSend = 16 * 1024;

// One client echoing a patterned payload through a lossy relay to our server.
class LossyEcho : public ::testing::Test {
protected:
    void transfer(uint32_t seed,
                  QUIC_CONGESTION_CONTROL_ALGORITHM algorithm = QUIC_CONGESTION_CONTROL_ALGORITHM_CUBIC,
                  bool moveMidway = false, bool shortQueue = false)
    {
        ServerOptions server;
        server.settings.congestionControl(algorithm);
        server.shortQueue = shortQueue;
        server.behaviour.peerStreams.echo = true;
        const uint16_t serverPort = h_.startServer(server);
        LossProfile profile;
        profile.seed = seed;
        relay_ = std::make_unique<LossyRelay>(serverPort, profile);

        ClientOptions client;
        client.settings.congestionControl(algorithm);
        client.shortQueue = shortQueue;
        client_ = h_.connect(h_.clientConfiguration(client), relay_->port());
        ASSERT_TRUE(h_.log().waitFor(client_, QUIC_CONNECTION_EVENT_CONNECTED, kLossyTimeout))
            << describe(h_.log().all());
        stream_ = client_->openStream();
        ASSERT_TRUE(QUIC_SUCCEEDED(stream_->start()));
        payload_ = patternBytes(kSends * kBytesPerSend, seed);
        for (size_t i = 0; i < kSends; ++i) {
            if (moveMidway && i == kSends / 2) {
                // Half sent and some of it echoed: the client moves to
                // another address (the relay answers wherever it last heard
                // the client), with loss on the path validation too.
                ASSERT_TRUE(h_.log().waitUntil(
                    [&](const std::vector<RecordedEvent>&) { return !stream_->received().empty(); },
                    kLossyTimeout));
                ASSERT_EQ(client_->moveTo(ipv4Address("127.0.0.2", 0), kLossyTimeout), QUIC_STATUS_SUCCESS);
            }
            const QUIC_SEND_FLAGS flags = i + 1 == kSends ? QUIC_SEND_FLAG_FIN : QUIC_SEND_FLAG_NONE;
            ASSERT_EQ(stream_->send(payload_.substr(i * kBytesPerSend, kBytesPerSend), flags),
                      QUIC_STATUS_PENDING);
        }
        ASSERT_TRUE(h_.log().waitFor(stream_, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE, kLossyTimeout))
            << describe(h_.log().of(stream_));
    }

    QUIC_STATISTICS statistics()
    {
        QUIC_STATISTICS out{};
        uint32_t length = sizeof out;
        EXPECT_EQ(api()->GetParam(client_->handle(), QUIC_PARAM_CONN_STATISTICS, &length, &out),
                  QUIC_STATUS_SUCCESS);
        return out;
    }

    Harness h_;
    std::unique_ptr<LossyRelay> relay_;
    TestConnection* client_ = nullptr;
    TestStream* stream_ = nullptr;
    std::string payload_;
};

struct LossyCase {
    uint32_t seed;
    bool moveMidway; // the client moves to 127.0.0.2 halfway through
};
void PrintTo(const LossyCase& c, std::ostream* os)
{
    *os << "seed" << c.seed << (c.moveMidway ? "Moving" : "");
}

class LossyEchoSeeds : public LossyEcho, public ::testing::WithParamInterface<LossyCase> {};

TEST_P(LossyEchoSeeds, ArrivesIntactAndEverySendCompletes)
{
    transfer(GetParam().seed, QUIC_CONGESTION_CONTROL_ALGORITHM_CUBIC, GetParam().moveMidway);
    if (HasFatalFailure()) return;
    const std::string echoed = stream_->received();
    EXPECT_EQ(echoed.size(), payload_.size());
    EXPECT_TRUE(echoed == payload_) << "echoed bytes differ from what was sent";
    EXPECT_EQ(stream_->sendsCompleted(), kSends);
    EXPECT_EQ(stream_->sendsCanceled(), 0u);
    // Offsets of the deliveries are contiguous: nothing skipped, nothing twice.
    uint64_t expectedOffset = 0;
    for (const RecordedEvent& e : h_.log().of(stream_)) {
        if (e.type != QUIC_STREAM_EVENT_RECEIVE) continue;
        EXPECT_EQ(e.offset, expectedOffset);
        expectedOffset += e.bytes.size();
    }
    TestConnection* serverConn = h_.waitServerConnection();
    ASSERT_NE(serverConn, nullptr);
    TestStream* peer = serverConn->waitPeerStream();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(h_.log().waitFor(peer, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE, kLossyTimeout));
    EXPECT_EQ(peer->sendsCompleted(), peer->sendsAccepted());
    EXPECT_EQ(peer->sendsCanceled(), 0u);

    const RelayStats stats = relay_->stats();
    EXPECT_GT(stats.dropped, 0u); // the relay really interfered
    EXPECT_GT(stats.reordered + stats.duplicated, 0u);
    if (GetParam().moveMidway) {
        // The move happened and the connection stayed the one it was.
        EXPECT_TRUE(h_.log().has(client_, QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED));
        EXPECT_FALSE(h_.log().has(client_, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT));
    }
}

INSTANTIATE_TEST_SUITE_P(Transport, LossyEchoSeeds,
                         ::testing::Values(LossyCase{1, false}, LossyCase{2, false}, LossyCase{3, false},
                                           LossyCase{1, true}, LossyCase{2, true}),
                         [](const auto& info) {
                             return "Seed" + std::to_string(info.param.seed) +
                                    (info.param.moveMidway ? "MovingMidway" : "");
                         });

TEST_F(LossyEcho, BbrOnBothEndsIsKeptAndCarriesTheTransferIntact)
{
    transfer(2, QUIC_CONGESTION_CONTROL_ALGORITHM_BBR);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(stream_->received() == payload_) << "echoed bytes differ from what was sent";
    EXPECT_EQ(stream_->sendsCompleted(), kSends);
    QUIC_SETTINGS settings{};
    uint32_t length = sizeof settings;
    ASSERT_EQ(api()->GetParam(client_->handle(), QUIC_PARAM_CONN_SETTINGS, &length, &settings),
              QUIC_STATUS_SUCCESS);
    EXPECT_EQ(settings.CongestionControlAlgorithm, QUIC_CONGESTION_CONTROL_ALGORITHM_BBR);
    // The server's connection runs its configuration's controller too, not
    // the global default (CUBIC) it was made before NEW_CONNECTION with.
    TestConnection* serverConn = h_.waitServerConnection();
    ASSERT_NE(serverConn, nullptr);
    length = sizeof settings;
    ASSERT_EQ(api()->GetParam(serverConn->handle(), QUIC_PARAM_CONN_SETTINGS, &length, &settings),
              QUIC_STATUS_SUCCESS);
    EXPECT_EQ(settings.CongestionControlAlgorithm, QUIC_CONGESTION_CONTROL_ALGORITHM_BBR);
    EXPECT_GT(relay_->stats().dropped, 0u);
}

// Several streams echoed at once through loss, both ends sending all the
// time: retransmitted frames fill packets, so window updates often find no
// room in the packet being written while the stream windows grow. Each end
// keeps to what the other advertised: the connection lives, and every byte
// comes back. Each seed is another pattern of loss.
class LossyBidirectionalEcho : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LossyBidirectionalEcho, WindowUpdatesThroughLossKeepTheConnection)
{
    constexpr size_t kStreams = 4;
    constexpr size_t kStreamSends = 32;
    constexpr size_t kStreamSendBytes = 64 * 1024;
    constexpr std::chrono::seconds kTimeout{60};
    Harness h;
    ServerOptions server;
    server.settings.congestionControl(QUIC_CONGESTION_CONTROL_ALGORITHM_BBR);
    server.behaviour.peerStreams.echo = true;
    const uint16_t serverPort = h.startServer(server);
    LossProfile profile;
    profile.lossRate = 0.05;
    profile.seed = GetParam();
    LossyRelay relay(serverPort, profile);
    ClientOptions client;
    client.settings.congestionControl(QUIC_CONGESTION_CONTROL_ALGORITHM_BBR);
    TestConnection* conn = h.connect(h.clientConfiguration(client), relay.port());
    ASSERT_TRUE(h.log().waitFor(conn, QUIC_CONNECTION_EVENT_CONNECTED, kTimeout)) << describe(h.log().all());
    std::vector<TestStream*> streams;
    std::vector<std::string> payloads;
    for (size_t i = 0; i < kStreams; ++i) {
        streams.push_back(conn->openStream());
        ASSERT_TRUE(QUIC_SUCCEEDED(streams.back()->start()));
        payloads.push_back(patternBytes(kStreamSends * kStreamSendBytes, uint32_t(100 + i)));
    }
    for (size_t k = 0; k < kStreamSends; ++k)
        for (size_t i = 0; i < kStreams; ++i) {
            const QUIC_SEND_FLAGS flags = k + 1 == kStreamSends ? QUIC_SEND_FLAG_FIN : QUIC_SEND_FLAG_NONE;
            ASSERT_EQ(streams[i]->send(payloads[i].substr(k * kStreamSendBytes, kStreamSendBytes), flags),
                      QUIC_STATUS_PENDING);
        }
    for (size_t i = 0; i < kStreams; ++i) {
        ASSERT_TRUE(h.log().waitFor(streams[i], QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE, kTimeout))
            << describe(h.log().of(streams[i]));
        EXPECT_FALSE(h.log().has(conn, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT))
            << describe(h.log().of(conn));
        EXPECT_FALSE(h.log().has(conn, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER))
            << describe(h.log().of(conn));
        EXPECT_TRUE(streams[i]->received() == payloads[i]) << "stream " << i << ": echoed bytes differ";
    }
    EXPECT_GT(relay.stats().dropped, 0u);
}

// Two seeds: without the stream windows kept in our credit return nearly
// every seed ends in FLOW_CONTROL_ERROR. With them, ngtcp2 0.12 still leaves
// a short window (an update that went out before any recorded one) that
// loopback's microsecond round trips hit about once in a thousand runs of a
// seed, so more seeds would buy little and cost that much more often.
INSTANTIATE_TEST_SUITE_P(Transport, LossyBidirectionalEcho, ::testing::Range(1u, 3u),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

#ifdef NALO_TEST_BUILTIN_TRANSPORT
// The short queue is this transport's own parameter.
TEST_F(LossyEcho, ShortQueueOnBothEndsCarriesTheTransferIntact)
{
    // Held streams wait for ACKs that free room in the cap; through loss,
    // reordering and probe timeouts every byte still arrives and every send
    // completes.
    transfer(3, QUIC_CONGESTION_CONTROL_ALGORITHM_BBR, false, true);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(stream_->received() == payload_) << "echoed bytes differ from what was sent";
    EXPECT_EQ(stream_->sendsCompleted(), kSends);
    EXPECT_EQ(stream_->sendsCanceled(), 0u);
    EXPECT_GT(relay_->stats().dropped, 0u);
}

TEST(ShortQueueParam, IsOffByDefaultTakesABooleanAndReadsBack)
{
    Harness h;
    const HQUIC configuration = h.clientConfiguration();
    BOOLEAN on = TRUE;
    uint32_t length = sizeof on;
    ASSERT_EQ(api()->GetParam(configuration, QUIC_PARAM_CONFIGURATION_SHORT_QUEUE, &length, &on),
              QUIC_STATUS_SUCCESS);
    EXPECT_EQ(on, FALSE);
    const uint32_t wrongLength = 4;
    EXPECT_EQ(api()->SetParam(configuration, QUIC_PARAM_CONFIGURATION_SHORT_QUEUE, wrongLength, &wrongLength),
              QUIC_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(api()->SetParam(configuration, QUIC_PARAM_CONFIGURATION_SHORT_QUEUE, sizeof on, nullptr),
              QUIC_STATUS_INVALID_PARAMETER);
    on = TRUE;
    ASSERT_EQ(api()->SetParam(configuration, QUIC_PARAM_CONFIGURATION_SHORT_QUEUE, sizeof on, &on),
              QUIC_STATUS_SUCCESS);
    on = FALSE;
    length = sizeof on;
    ASSERT_EQ(api()->GetParam(configuration, QUIC_PARAM_CONFIGURATION_SHORT_QUEUE, &length, &on),
              QUIC_STATUS_SUCCESS);
    EXPECT_EQ(on, TRUE);
}
#endif

TEST_F(LossyEcho, StatisticsReportRttAndVolume)
{
    transfer(1);
    if (HasFatalFailure()) return;
    QUIC_STATISTICS out{};
    uint32_t length = 1;
    EXPECT_EQ(api()->GetParam(client_->handle(), QUIC_PARAM_CONN_STATISTICS, &length, &out),
              QUIC_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, sizeof out);
    const QUIC_STATISTICS stats = statistics();
    EXPECT_GT(stats.Rtt, 0u);
    EXPECT_LE(stats.MinRtt, stats.Rtt);
    EXPECT_GE(stats.Send.TotalStreamBytes, payload_.size());
    EXPECT_GE(stats.Recv.TotalStreamBytes, payload_.size());
}

TEST_F(LossyEcho, StatisticsCountSuspectedLosses)
{
    transfer(1);
    if (HasFatalFailure()) return;
    ASSERT_GT(relay_->stats().dropped, 0u);
    EXPECT_GT(statistics().Send.SuspectedLostPackets, 0u);
}

} // namespace
} // namespace nalo::transport_test
