// Many connections in a row and many streams at once: every handle reaches
// its final event and is released (the sanitizer build checks for leaks).
#include "tests/support/quic/quicHarness.h"

#include <gtest/gtest.h>

namespace nalo::transport_test {
using namespace nalo::testsupport;
namespace {

// Enough to expose per-connection leaks and state that is never reset,
// small enough to stay within seconds under the sanitizers.
constexpr int kSequentialConnections = 1000;
// Registrations bring up and tear down their own workers: fewer rounds.
constexpr int kSequentialRegistrations = 20;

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

TEST(TransportLoad, SequentialConnectionsEachOnItsOwnRegistration)
{
    Harness h;
    const uint16_t port = h.startServer();
    for (int i = 0; i < kSequentialRegistrations; ++i) {
        ClientOptions options;
        options.registration = h.openRegistration();
        HQUIC configuration = h.clientConfiguration(options);
        TestConnection* client = h.newClient(ConnectionBehaviour(), options.registration);
        ASSERT_EQ(client->start(configuration, "127.0.0.1", port), QUIC_STATUS_PENDING) << "connection " << i;
        ASSERT_TRUE(h.waitConnected(client)) << "connection " << i;
        h.closeRegistration(options.registration); // the connection, its configuration, the workers
    }
    EXPECT_EQ(h.serverConnectionCount(), static_cast<size_t>(kSequentialRegistrations));
}

struct ConcurrentCase {
    const char* name;
    int streams;
    size_t baseBytes; // stream i sends baseBytes + i * stepBytes
    size_t stepBytes;
};

// Names the case in test output (and keeps CTest names stable).
void PrintTo(const ConcurrentCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConcurrentStreams : public ::testing::TestWithParam<ConcurrentCase> {};

TEST_P(ConcurrentStreams, EachEchoedWhole)
{
    const ConcurrentCase& c = GetParam();
    const auto payload = [&c](int i) {
        return patternBytes(c.baseBytes + static_cast<size_t>(i) * c.stepBytes, static_cast<uint32_t>(i));
    };
    Harness h;
    ServerOptions server;
    server.settings.peerBidiStreamCount(static_cast<uint16_t>(c.streams));
    server.behaviour.peerStreams.echo = true;
    const uint16_t port = h.startServer(server);
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));

    std::vector<TestStream*> streams;
    for (int i = 0; i < c.streams; ++i) {
        TestStream* stream = client->openStream();
        ASSERT_EQ(stream->start(), QUIC_STATUS_PENDING);
        ASSERT_EQ(stream->send(payload(i), QUIC_SEND_FLAG_FIN), QUIC_STATUS_PENDING);
        streams.push_back(stream);
    }
    for (int i = 0; i < c.streams; ++i) {
        ASSERT_TRUE(
            h.log().waitFor(streams[i], QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE, std::chrono::seconds(20)))
            << "stream " << i << "\n"
            << describe(h.log().of(streams[i]));
        EXPECT_EQ(streams[i]->received(), payload(i)) << "stream " << i;
        EXPECT_EQ(streams[i]->sendsCompleted(), 1u);
    }
    std::set<uint64_t> ids;
    for (TestStream* stream : streams) ids.insert(h.log().first(stream, QUIC_STREAM_EVENT_START_COMPLETE).id);
    EXPECT_EQ(ids.size(), static_cast<size_t>(c.streams));
}

INSTANTIATE_TEST_SUITE_P(TransportLoad, ConcurrentStreams,
                         ::testing::Values(ConcurrentCase{"TwoHundredEqual", 200, 4096, 0},
                                           ConcurrentCase{"FiftyOfGrowingSize", 50, 1000, 37}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace nalo::transport_test
