// Transfers through a relay that drops, reorders and duplicates datagrams:
// every byte arrives intact and in order, every send completes, nothing hangs.
#include "tests/transport/support/lossy_relay.h"
#include "tests/transport/support/quic_harness.h"

#include <gtest/gtest.h>

namespace nalo::transport_test {
namespace {

// Recovery from loss takes retransmission timeouts (hundreds of ms each,
// longer during the handshake); this bounds the whole transfer generously.
constexpr std::chrono::seconds kLossyTimeout{30};
constexpr size_t kSends = 32;
constexpr size_t kBytesPerSend = 16 * 1024;

class LossyTransfer : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LossyTransfer, EchoArrivesIntactAndEverySendCompletes) {
  Harness h;
  ServerOptions server;
  server.behaviour.peerStreams.echo = true;
  const uint16_t serverPort = h.startServer(server);
  LossProfile profile;
  profile.seed = GetParam();
  LossyRelay relay(serverPort, profile);

  TestConnection* client = h.connect(h.clientConfiguration(), relay.port());
  ASSERT_TRUE(h.log().waitFor(client, QUIC_CONNECTION_EVENT_CONNECTED, kLossyTimeout)) << describe(h.log().all());

  TestStream* stream = client->openStream();
  ASSERT_TRUE(QUIC_SUCCEEDED(stream->start()));
  const std::string payload = patternBytes(kSends * kBytesPerSend, GetParam());
  for (size_t i = 0; i < kSends; ++i) {
    const QUIC_SEND_FLAGS flags = i + 1 == kSends ? QUIC_SEND_FLAG_FIN : QUIC_SEND_FLAG_NONE;
    ASSERT_EQ(stream->send(payload.substr(i * kBytesPerSend, kBytesPerSend), flags), QUIC_STATUS_PENDING);
  }
  ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE, kLossyTimeout))
      << describe(h.log().of(stream));

  const std::string echoed = stream->received();
  EXPECT_EQ(echoed.size(), payload.size());
  EXPECT_TRUE(echoed == payload) << "echoed bytes differ from what was sent";
  EXPECT_EQ(stream->sendsCompleted(), kSends);
  EXPECT_EQ(stream->sendsCanceled(), 0u);
  // Offsets of the deliveries are contiguous: nothing skipped, nothing twice.
  uint64_t expectedOffset = 0;
  for (const RecordedEvent& e : h.log().of(stream)) {
    if (e.type != QUIC_STREAM_EVENT_RECEIVE) continue;
    EXPECT_EQ(e.offset, expectedOffset);
    expectedOffset += e.bytes.size();
  }
  TestConnection* serverConn = h.waitServerConnection();
  ASSERT_NE(serverConn, nullptr);
  TestStream* peer = serverConn->waitPeerStream();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(h.log().waitFor(peer, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE, kLossyTimeout));
  EXPECT_EQ(peer->sendsCompleted(), peer->sendsAccepted());
  EXPECT_EQ(peer->sendsCanceled(), 0u);

  const RelayStats stats = relay.stats();
  EXPECT_GT(stats.dropped, 0u);  // the relay really interfered
  EXPECT_GT(stats.reordered + stats.duplicated, 0u);
}

INSTANTIATE_TEST_SUITE_P(Transport, LossyTransfer, ::testing::Values(1u, 2u, 3u));

}  // namespace
}  // namespace nalo::transport_test
