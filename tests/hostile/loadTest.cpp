// Fifty clients stream paced "vid_" frames and "imu_" samples at once
// against one media server for a few seconds: every byte must come back
// intact, and the server must hold no connection afterwards. (How far the
// server scales and how fast it is live in bench/load; this only checks that
// nothing is lost when many clients share it.)
#include "tests/hostile/hostileSupport.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace nalo::hostile {
namespace {

TEST(Load, FiftyClientsLoseNothing)
{
    constexpr int kClients = 50;
    auto server = startMediaServer();
    ASSERT_TRUE(server);
    EchoPlan plan;
    plan.frames = 45; // 15 frames of 8 KiB a second for 3 s, 20 samples a second
    plan.frameBytes = 8 * 1024;
    plan.imuSamples = 60;
    plan.spread = std::chrono::milliseconds(3000);
    // Fifty echoes share two cores here (and run far slower under the
    // sanitizers): a bound for a failure, not a speed goal.
    plan.echoTimeout = std::chrono::milliseconds(60000);
    std::vector<::testing::AssertionResult> results(kClients, ::testing::AssertionSuccess());
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] { results[i] = wellBehavedEcho(server->port(), plan); });
    for (auto& t : clients) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_TRUE(results[i]) << "client " << i;
    EXPECT_TRUE(drainsToZero(*server));
}

} // namespace
} // namespace nalo::hostile
