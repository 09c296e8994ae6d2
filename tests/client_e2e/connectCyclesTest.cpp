// Many short lives against one server: a thousand connections made, used and
// destroyed by one client, and whole clients made and destroyed. The
// sanitizer builds judge leaks and races; the tests check that every cycle
// worked and that the server is left with no connection.
#include "tests/client_e2e/e2eSupport.h"

#include <gtest/gtest.h>

namespace nalo::client_e2e {
namespace {

constexpr int kConnectionCycles = 1000;
// Opening a client's runtime loads the system trust store (tens of ms), so
// whole-client lives are fewer; each still connects, sends and is destroyed.
constexpr int kClientCycles = 30;
// Every this many cycles the client also waits for isConnected (handshake and
// ticket); the others only wait for their frame's echo, which needs the
// handshake but not the ticket.
constexpr int kReadyCycleEvery = 10;
// Connections a client dropped mid-handshake may never tell the server; this
// idle timeout clears them within the test's bounded wait.
constexpr uint32_t kServerIdleTimeoutMs = 2000;

enum class Cycle {
    Ready,   // wait for isConnected, then send and wait for the echo
    Echo,    // send at once (queued until the handshake is done), wait for the echo
    Dropped, // send at once and drop the connection with everything in flight
};

const Role kRoles[] = {Role::Player, Role::Kinect, Role::Cg};

// Connects, opens "vid_" and sends one frame, waiting as the cycle says.
::testing::AssertionResult connectAndSend(NaloQuicClient& client, uint16_t port, Receiver& video,
                                          const std::vector<uint8_t>& frame, Cycle cycle)
{
    const size_t before = video.byteCount();
    if (cycle == Cycle::Ready) {
        ::testing::AssertionResult connected = connectAndWait(client, port);
        if (!connected) return connected;
    } else if (!client.connect("127.0.0.1", port)) {
        return ::testing::AssertionFailure() << "connect() reported false";
    }
    // Before the handshake is done the stream and its data are queued.
    if (!client.openStream("vid_")) return ::testing::AssertionFailure() << "openStream failed";
    if (!client.send(frame.data(), frame.size(), 0, "vid_"))
        return ::testing::AssertionFailure() << "send refused";
    if (cycle != Cycle::Dropped && !video.waitForBytes(before + frame.size())) {
        return ::testing::AssertionFailure() << "the frame's echo did not come back";
    }
    return ::testing::AssertionSuccess();
}

// A thousand connections made, used and replaced by one client; then the
// client goes. allowDrops lets most cycles drop their connection mid-flight.
void runConnectionCycles(bool allowDrops)
{
    auto server = startMediaServer(kServerIdleTimeoutMs);
    ASSERT_NE(server, nullptr);
    auto video = std::make_shared<Receiver>();
    auto client = makeClient(Role::Kinect);
    ASSERT_NE(client, nullptr);
    client->registerCallback("vid_", Receiver::callbackOf(video));
    const std::vector<uint8_t> frame = patternBytes(0, 4096);
    for (int i = 0; i < kConnectionCycles; ++i) {
        const Cycle cycle = i % kReadyCycleEvery == 0 ? Cycle::Ready
                            : allowDrops              ? Cycle::Dropped
                                                      : Cycle::Echo;
        ASSERT_TRUE(connectAndSend(*client, server->port(), *video, frame, cycle)) << "cycle " << i;
    }
    client.reset();
    EXPECT_TRUE(waitUntil([&server] { return server->connectionCount() == 0; }, kEchoTimeout))
        << server->connectionCount() << " connections still open on the server";
}

TEST(ConnectCycles, ThousandConnectionsMadeUsedAndReplacedByOneClient)
{
    runConnectionCycles(false);
}

// Most connections go with their stream start, announcement and frame still
// queued: every send block on both sides must still be released.
TEST(ConnectCycles, ThousandConnectionsDroppedWithDataInFlight)
{
    runConnectionCycles(true);
}

TEST(ConnectCycles, ClientsMadeConnectedAndDestroyed)
{
    auto server = startMediaServer(kServerIdleTimeoutMs);
    ASSERT_NE(server, nullptr);
    const std::vector<uint8_t> frame = patternBytes(0, 4096);
    for (int cycle = 0; cycle < kClientCycles; ++cycle) {
        auto video = std::make_shared<Receiver>();
        auto client = makeClient(kRoles[cycle % 3]);
        ASSERT_NE(client, nullptr);
        client->registerCallback("vid_", Receiver::callbackOf(video));
        ASSERT_TRUE(connectAndSend(*client, server->port(), *video, frame,
                                   cycle % 2 == 0 ? Cycle::Ready : Cycle::Echo))
            << "cycle " << cycle;
    }
    EXPECT_TRUE(waitUntil([&server] { return server->connectionCount() == 0; }, kEchoTimeout))
        << server->connectionCount() << " connections still open on the server";
}

} // namespace
} // namespace nalo::client_e2e
