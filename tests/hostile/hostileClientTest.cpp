// Clients that finish their handshake and then misbehave against the media
// server, one case each in a table: hundreds of streams that never finish
// naming their channel, a channel name sent one byte a
// second, a client that never reads its echo, and garbage on streams and in
// raw datagrams. While the misbehaving client still holds its connection a
// well-behaved client must connect and get its echo byte for byte; once it
// is gone the server must hold no connection and no stream, and serve again.
#include "tests/hostile/hostileSupport.h"
#include "tests/support/quic/quicHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nalo::hostile {
namespace {

using testsupport::Harness;
using testsupport::StreamBehaviour;
using testsupport::TestConnection;
using testsupport::TestStream;

// Streams the first case opens at once. The media server allows 20000 per
// connection, but a burst of a few thousand new streams currently stalls
// the connection until both ends time out: every service turn pumps every
// stream of the connection, so a burst costs streams squared (see docs/design-notes.md,
// hostile-peer suite). The case stays at a count that holds with room under
// the sanitizers on a loaded machine.
constexpr size_t kStuckStreams = 300;
// The media server's bound on one stream's echo that the client has not taken.
constexpr uint64_t kEchoBacklogCap = 64ull * 1024 * 1024;
// Opening and filling the server's stream table, or pushing past the echo
// cap, takes a second or two here and longer under the sanitizers.
constexpr std::chrono::milliseconds kAttackTimeout{120000};

std::string text(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

struct Attack {
    Harness& harness;
    tools::MediaServer& server;
    TestConnection* client; // connected, in the "player" role
};

struct HostileCase {
    std::string name;
    // Misbehaves (bounded in time and count) and checks what the server
    // holds meanwhile; returns with the client's connection still open.
    std::function<void(Attack&)> attack;
};

void streamsStuckMidName(Attack& a)
{
    // Each stream carries two bytes of a four-byte name and nothing after:
    // the server keeps every one, unclassified (a few hundred bytes each),
    // echoes nothing, and lets them all go with the connection.
    const uint64_t rssBefore = residentBytes();
    for (size_t i = 0; i < kStuckStreams; ++i) {
        TestStream* stream = a.client->openStream();
        ASSERT_TRUE(stream) << "stream " << i;
        ASSERT_TRUE(QUIC_SUCCEEDED(stream->start())) << "stream " << i;
        ASSERT_TRUE(QUIC_SUCCEEDED(stream->send("vi"))) << "stream " << i;
    }
    EXPECT_TRUE(waitUntil([&] { return a.server.streamCount() >= kStuckStreams; }, kAttackTimeout))
        << a.server.streamCount() << " of " << kStuckStreams << " streams reached the server";
    EXPECT_EQ(a.server.streamCount(), kStuckStreams) << testsupport::describe(a.harness.log().of(a.client));
    std::printf("%zu streams stuck mid-name held by the server (process RSS now %.1f MiB, %+.1f MiB while "
                "they were opened)\n",
                a.server.streamCount(), residentBytes() / 1048576.0,
                (double(residentBytes()) - double(rssBefore)) / 1048576.0);
    for (TestStream* stream : a.client->streams()) EXPECT_EQ(stream->received(), "");
}

void channelNameOneByteASecond(Attack& a)
{
    TestStream* stream = a.client->openStream();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(QUIC_SUCCEEDED(stream->start()));
    for (char c : std::string("vid")) {
        ASSERT_TRUE(QUIC_SUCCEEDED(stream->send(std::string(1, c))));
        // The attack's own pace, not a wait for anything.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ASSERT_TRUE(waitUntil([&] { return a.server.streamCount() == 1; }, kConnectTimeout));
    // Three bytes of a name are not yet a channel, nor payload to echo.
    EXPECT_EQ(stream->received(), "");
    EXPECT_EQ(a.server.streamCount(), 1u);
}

void neverReadsItsEcho(Attack& a)
{
    // The client takes its first receive and never completes it, so its
    // stream window stays shut and the server's echo piles up behind it.
    StreamBehaviour stalled;
    stalled.hook = [](TestStream&, QUIC_STREAM_EVENT* event) {
        return event->Type == QUIC_STREAM_EVENT_RECEIVE ? QUIC_STATUS_PENDING : QUIC_STATUS_SUCCESS;
    };
    TestStream* stream = a.client->openStream(stalled);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(QUIC_SUCCEEDED(stream->start()));
    ASSERT_TRUE(QUIC_SUCCEEDED(stream->send("vid_")));
    constexpr size_t kChunk = 1024 * 1024;
    const std::string chunk = text(noise(kChunk, 21));
    const size_t chunks = kEchoBacklogCap / kChunk + 8;
    const uint64_t rssBefore = residentBytes();
    uint64_t rssPeak = rssBefore;
    for (size_t i = 0; i < chunks; ++i) {
        // Past the cap the server aborts the stream and further sends fail.
        if (QUIC_FAILED(stream->send(chunk))) break;
        if (a.harness.log().has(stream, QUIC_STREAM_EVENT_PEER_SEND_ABORTED)) break;
        // No more than a few MiB queued at once on our side.
        waitUntil([&] { return stream->sendsAccepted() - stream->sendsCompleted() < 4; }, kAttackTimeout);
        rssPeak = std::max(rssPeak, residentBytes());
    }
    // The server gave up on the stream rather than hold more than its cap.
    EXPECT_TRUE(a.harness.log().waitFor(stream, QUIC_STREAM_EVENT_PEER_SEND_ABORTED, kAttackTimeout))
        << "the echo backlog passed its cap and the stream was not aborted";
    std::printf("client not reading its echo: stream aborted by the server; process RSS peak %+.1f MiB over "
                "the start (cap %.0f MiB)\n",
                (double(rssPeak) - double(rssBefore)) / 1048576.0, kEchoBacklogCap / 1048576.0);
    EXPECT_LT(stream->received().size(), kEchoBacklogCap);
}

void garbageAfterTheHandshake(Attack& a)
{
    // Random bytes on streams: no channel name, so echoed whole.
    std::vector<std::pair<TestStream*, std::string>> sent;
    for (uint32_t i = 0; i < 16; ++i) {
        TestStream* stream = a.client->openStream();
        ASSERT_TRUE(stream);
        ASSERT_TRUE(QUIC_SUCCEEDED(stream->start()));
        std::string bytes = text(noise(4096 + i * 97, 100 + i));
        bytes[0] = '\x01'; // never a channel name's first letter
        ASSERT_TRUE(QUIC_SUCCEEDED(stream->send(bytes, QUIC_SEND_FLAG_FIN)));
        sent.emplace_back(stream, std::move(bytes));
    }
    // Raw datagrams at the server's port: short headers to ids nobody owns,
    // long headers of every type, noise.
    RawUdp raw;
    for (uint32_t i = 0; i < 300; ++i) {
        std::vector<uint8_t> datagram = noise(20 + (i * 37) % 1400, 200 + i);
        datagram[0] = static_cast<uint8_t>(i % 3 == 0 ? 0x40 | (datagram[0] & 0x3f) : datagram[0]);
        ASSERT_TRUE(raw.sendTo(a.server.port(), datagram));
    }
    for (const auto& entry : sent) {
        TestStream* stream = entry.first;
        const std::string& bytes = entry.second;
        EXPECT_TRUE(waitUntil([&] { return stream->received().size() >= bytes.size(); }, kEchoTimeout));
        EXPECT_EQ(stream->received(), bytes);
    }
    EXPECT_LE(raw.drain(), 3 * raw.bytesSent());
}

class HostileClient : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileClient, OthersAreServedAndNothingIsLeftBehind)
{
    auto server = startMediaServer();
    ASSERT_TRUE(server);
    {
        Harness harness;
        testsupport::ClientOptions options;
        options.alpns = {"player"};
        options.caFile = testCertificates().caCertFile;
        // Keeps the connection up while the attack pauses.
        options.settings.keepAliveIntervalMs(1000);
        TestConnection* client = harness.connect(harness.clientConfiguration(options), server->port());
        ASSERT_TRUE(client);
        ASSERT_TRUE(harness.log().waitFor(client, QUIC_CONNECTION_EVENT_CONNECTED, kConnectTimeout));
        Attack attack{harness, *server, client};
        GetParam().attack(attack);
        if (HasFatalFailure()) return;
        EXPECT_TRUE(wellBehavedEcho(server->port())) << "while the misbehaving client is connected";
        client->shutdown();
        EXPECT_TRUE(harness.log().waitFor(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE, kDrainStall));
    }
    EXPECT_TRUE(drainsToZero(*server));
    EXPECT_TRUE(waitUntil([&] { return server->streamCount() == 0; }, kDrainCeiling))
        << server->streamCount() << " streams still held";
    EXPECT_TRUE(wellBehavedEcho(server->port())) << "after the misbehaving client left";
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileClient,
                         ::testing::Values(HostileCase{"StreamsStuckMidName", streamsStuckMidName},
                                           HostileCase{"ChannelNameOneByteASecond",
                                                       channelNameOneByteASecond},
                                           HostileCase{"NeverReadsItsEcho", neverReadsItsEcho},
                                           HostileCase{"GarbageAfterTheHandshake", garbageAfterTheHandshake}),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

} // namespace
} // namespace nalo::hostile
