// Datagrams no client would send, straight at the media server's socket:
// each kind in a table, then a flood of Initial packets from a thousand
// source ports that never become a handshake, and a flood of real client
// Initials (each a handshake begun and never finished). The server must
// stay up, must not answer an unvalidated address with more than three
// times what it got from it, must hold no more half-open handshakes than
// its Retry threshold, and must keep serving a well-behaved client.
#include "tests/hostile/hostileSupport.h"
#include "transport/src/common/limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace nalo::hostile {
namespace {

struct GarbageCase {
    std::string name;
    std::vector<uint8_t> datagram;
};

std::vector<GarbageCase> garbageCases()
{
    std::vector<uint8_t> shortHeader = noise(40, 11);
    shortHeader[0] = 0x40; // short header, to an id nobody owns
    std::vector<uint8_t> unknownVersion = bogusInitial(12);
    unknownVersion[1] = 0x1a; // version 0x1a000001: asks for version negotiation
    std::vector<uint8_t> versionNegotiation = bogusInitial(13, 64);
    versionNegotiation[1] = versionNegotiation[2] = versionNegotiation[3] = versionNegotiation[4] = 0;
    // Starts as our Retry tokens do; the rest does not open under our key.
    std::vector<uint8_t> forgedToken = noise(48, 16);
    forgedToken[0] = 0xb6;
    return {
        {"empty datagram", {}},
        {"one zero byte", {0x00}},
        {"one long-header byte", {0xc0}},
        {"noise, 20 bytes", noise(20, 1)},
        {"noise, 1200 bytes", noise(1200, 2)},
        {"short header, unknown id", shortHeader},
        {"unknown version", unknownVersion},
        {"version negotiation to a server", versionNegotiation},
        {"Initial that does not decrypt", bogusInitial(14)},
        {"Initial below the 1200-byte minimum", bogusInitial(15, 300)},
        {"Initial with a forged Retry token", bogusInitial(17, 1200, forgedToken)},
    };
}

TEST(DatagramFlood, GarbageDatagramsLeaveTheServerServing)
{
    auto server = startMediaServer();
    ASSERT_TRUE(server);
    RawUdp attacker;
    for (const GarbageCase& c : garbageCases()) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(attacker.sendTo(server->port(), c.datagram));
    }
    EXPECT_TRUE(wellBehavedEcho(server->port()));
    EXPECT_TRUE(drainsToZero(*server));
    // What the server sent back (version negotiation at most) stays within
    // three times what it received.
    EXPECT_LE(attacker.drain(), 3 * attacker.bytesSent());
}

TEST(DatagramFlood, ThousandInitialsFromThousandPortsStayBounded)
{
    constexpr int kSources = 1000;
    auto server = startMediaServer();
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<RawUdp>> sources;
    for (int i = 0; i < kSources; ++i) {
        sources.push_back(std::make_unique<RawUdp>());
        ASSERT_TRUE(sources.back()->sendTo(server->port(), bogusInitial(1000 + i))) << "source " << i;
    }
    // The well-behaved client's packets reach the same socket after the
    // flood, so once it has its echo every flood packet was handled.
    EXPECT_TRUE(wellBehavedEcho(server->port()));
    for (int i = 0; i < kSources; ++i) {
        const uint64_t answered = sources[i]->drain();
        EXPECT_LE(answered, 3 * sources[i]->bytesSent()) << "source " << i;
    }
    EXPECT_TRUE(drainsToZero(*server));
    EXPECT_TRUE(wellBehavedEcho(server->port()));
}

TEST(DatagramFlood, ThousandClientHellosPastTheThresholdGetRetries)
{
    constexpr size_t kSources = 1000;
    // Few enough per batch that the server's socket buffer takes them all.
    constexpr size_t kBatch = 40;
    const std::vector<std::vector<uint8_t>> initials = clientInitials(kSources);
    ASSERT_EQ(initials.size(), kSources);
    auto server = startMediaServer();
    ASSERT_TRUE(server);
    const uint64_t rssBefore = residentBytes();
    const auto floodStart = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<RawUdp>> sources;
    size_t peakConnections = 0;
    for (size_t first = 0; first < kSources; first += kBatch) {
        const size_t end = std::min(kSources, first + kBatch);
        for (size_t i = first; i < end; ++i) {
            sources.push_back(std::make_unique<RawUdp>());
            ASSERT_TRUE(sources[i]->sendTo(server->port(), initials[i])) << "source " << i;
        }
        // Every source hears back: its handshake's first flight, or a Retry.
        const bool answered = waitUntil(
            [&] {
                for (size_t i = first; i < end; ++i)
                    if (sources[i]->drain() == 0) return false;
                return true;
            },
            kConnectTimeout);
        ASSERT_TRUE(answered) << "a source of batch " << first / kBatch << " got no answer";
        peakConnections = std::max(peakConnections, server->connectionCount());
    }
    const bool floodWithinTimeout =
        std::chrono::steady_clock::now() - floodStart < std::chrono::milliseconds(kServerIdleTimeoutMs);
    const uint64_t rssFlood = residentBytes();
    size_t retried = 0;
    for (const auto& source : sources) retried += source->retriesReceived() > 0 ? 1 : 0;
    const size_t handshakes = kSources - retried;
    // The first ones (up to the threshold) hold a handshake each until it
    // times out; every later one was sent a Retry and left nothing behind.
    // (A flood slowed past the handshake timeout sees early handshakes end
    // and later sources take their places, never more at once.)
    if (floodWithinTimeout)
        EXPECT_EQ(handshakes, nalo::transport::kRetryHandshakesThreshold);
    else
        EXPECT_GE(handshakes, nalo::transport::kRetryHandshakesThreshold);
    EXPECT_GT(retried, 0u);
    EXPECT_LE(peakConnections, nalo::transport::kRetryHandshakesThreshold);
    // While they are held, a real client still connects (through a Retry).
    EXPECT_TRUE(wellBehavedEcho(server->port()));
    std::printf("client hello flood: %zu sources, %zu answered with a Retry, at most %zu connections on the "
                "server; process RSS %+.1f MiB over the flood\n",
                kSources, retried, peakConnections, (double(rssFlood) - double(rssBefore)) / 1048576.0);
    EXPECT_TRUE(drainsToZero(*server));
    // Everything each source got, resends of its half-open handshake
    // included, stays within three times what it sent.
    for (size_t i = 0; i < kSources; ++i)
        EXPECT_LE(sources[i]->drain(), 3 * sources[i]->bytesSent()) << "source " << i;
    EXPECT_TRUE(wellBehavedEcho(server->port()));
}

} // namespace
} // namespace nalo::hostile
