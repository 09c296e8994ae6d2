// Many connections in a row and many streams at once: every handle reaches
// its final event and is released (the sanitizer build checks for leaks).
#include "tests/transport/support/quicHarness.h"

#include <gtest/gtest.h>

namespace nalo::transport_test {
namespace {

// Enough to expose per-connection leaks and state that is never reset,
// small enough to stay within seconds under the sanitizers.
constexpr int kSequentialConnections = 1000;
constexpr int kConcurrentStreams = 200;
constexpr size_t kBytesPerStream = 4096;

TEST(TransportLoad, SequentialConnections)
{
    Harness h;
    const uint16_t port = h.startServer();
    HQUIC configuration = h.clientConfiguration();
    std::vector<TestConnection*> clients;
    for (int i = 0; i < kSequentialConnections; ++i) {
        // Each handle closes itself in its SHUTDOWN_COMPLETE. The next handshake
        // starts once this one is up; the closing periods overlap.
        ConnectionBehaviour behaviour;
        behaviour.closeOnShutdownComplete = true;
        TestConnection* client = h.connect(configuration, port, "127.0.0.1", behaviour);
        ASSERT_TRUE(h.log().waitFor(client, QUIC_CONNECTION_EVENT_CONNECTED)) << "connection " << i;
        client->shutdown();
        clients.push_back(client);
    }
    // Every client and every server side reaches its final event, once.
    ASSERT_TRUE(h.log().waitUntil(
        [&](const std::vector<RecordedEvent>& events) {
            size_t done = 0;
            for (const RecordedEvent& e : events) {
                done += e.source == Source::Connection && e.type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
            }
            return done == 2u * kSequentialConnections;
        },
        std::chrono::seconds(30)));
    for (TestConnection* client : clients) {
        EXPECT_EQ(h.log().count(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE), 1u);
    }
    EXPECT_EQ(h.serverConnectionCount(), static_cast<size_t>(kSequentialConnections));
}

TEST(TransportLoad, ConcurrentStreams)
{
    Harness h;
    ServerOptions server;
    server.settings.peerBidiStreamCount(kConcurrentStreams);
    server.behaviour.peerStreams.echo = true;
    const uint16_t port = h.startServer(server);
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));

    std::vector<TestStream*> streams;
    for (int i = 0; i < kConcurrentStreams; ++i) {
        TestStream* stream = client->openStream();
        ASSERT_TRUE(QUIC_SUCCEEDED(stream->start()));
        ASSERT_EQ(stream->send(patternBytes(kBytesPerStream, static_cast<uint32_t>(i)), QUIC_SEND_FLAG_FIN),
                  QUIC_STATUS_PENDING);
        streams.push_back(stream);
    }
    for (int i = 0; i < kConcurrentStreams; ++i) {
        ASSERT_TRUE(
            h.log().waitFor(streams[i], QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE, std::chrono::seconds(20)))
            << "stream " << i << "\n"
            << describe(h.log().of(streams[i]));
        EXPECT_EQ(streams[i]->received(), patternBytes(kBytesPerStream, static_cast<uint32_t>(i)))
            << "stream " << i;
        EXPECT_EQ(streams[i]->sendsCompleted(), 1u);
    }
    std::set<uint64_t> ids;
    for (TestStream* stream : streams) ids.insert(h.log().first(stream, QUIC_STREAM_EVENT_START_COMPLETE).id);
    EXPECT_EQ(ids.size(), static_cast<size_t>(kConcurrentStreams));
}

} // namespace
} // namespace nalo::transport_test
