// Datagrams no client would send, straight at the media server's socket:
// each kind in a table, then a flood of Initial packets from a thousand
// source ports that never become a handshake. The server must stay up, must
// not answer an unvalidated address with more than three times what it got
// from it, and must keep serving a well-behaved client.
#include "tests/hostile/hostileSupport.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace nalo::hostile
