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
// Every this many cycles the client waits for its connection and the echo;
// the others are dropped while their handshake and send may still be in
// flight, the path most likely to leak or touch freed objects.
constexpr int kFullCycleEvery = 10;
// Connections a client dropped mid-handshake may never tell the server; this
// idle timeout clears them within the test's bounded wait.
constexpr uint32_t kServerIdleTimeoutMs = 2000;

const Role kRoles[] = {Role::Player, Role::Kinect, Role::Cg};

// Connects, opens "vid_" and sends one frame; a full cycle also waits for the
// connection and the frame's echo.
::testing::AssertionResult connectAndSend(NaloQuicClient& client, uint16_t port, Receiver& video,
                                          const std::vector<uint8_t>& frame, bool fullCycle) {
    const size_t before = video.byteCount();
    if (fullCycle) {
        ::testing::AssertionResult connected = connectAndWait(client, port);
        if (!connected) return connected;
    } else if (!client.connect("127.0.0.1", port)) {
        return ::testing::AssertionFailure() << "connect() reported false";
    }
    // Before the handshake is done the stream and its data are queued.
    if (!client.openStream("vid_")) return ::testing::AssertionFailure() << "openStream failed";
    if (!client.send(frame.data(), frame.size(), 0, "vid_")) return ::testing::AssertionFailure() << "send refused";
    if (fullCycle && !video.waitForBytes(before + frame.size())) {
        return ::testing::AssertionFailure() << "the frame's echo did not come back";
    }
    return ::testing::AssertionSuccess();
}

TEST(ConnectCycles, ThousandConnectionsMadeUsedAndReplacedByOneClient) {
    auto server = startMediaServer(kServerIdleTimeoutMs);
    ASSERT_NE(server, nullptr);
    auto video = std::make_shared<Receiver>();
    auto client = makeClient(Role::Kinect);
    ASSERT_NE(client, nullptr);
    client->registerCallback("vid_", Receiver::callbackOf(video));
    const std::vector<uint8_t> frame = patternBytes(0, 4096);
    for (int cycle = 0; cycle < kConnectionCycles; ++cycle) {
        ASSERT_TRUE(connectAndSend(*client, server->port(), *video, frame, cycle % kFullCycleEvery == 0))
            << "cycle " << cycle;
    }
    client.reset();
    EXPECT_TRUE(waitUntil([&server] { return server->connectionCount() == 0; }, kEchoTimeout))
        << server->connectionCount() << " connections still open on the server";
}

TEST(ConnectCycles, ClientsMadeConnectedAndDestroyed) {
    auto server = startMediaServer(kServerIdleTimeoutMs);
    ASSERT_NE(server, nullptr);
    const std::vector<uint8_t> frame = patternBytes(0, 4096);
    for (int cycle = 0; cycle < kClientCycles; ++cycle) {
        auto video = std::make_shared<Receiver>();
        auto client = makeClient(kRoles[cycle % 3]);
        ASSERT_NE(client, nullptr);
        client->registerCallback("vid_", Receiver::callbackOf(video));
        ASSERT_TRUE(connectAndSend(*client, server->port(), *video, frame, cycle % 2 == 0)) << "cycle " << cycle;
    }
    EXPECT_TRUE(waitUntil([&server] { return server->connectionCount() == 0; }, kEchoTimeout))
        << server->connectionCount() << " connections still open on the server";
}

}  // namespace
}  // namespace nalo::client_e2e
