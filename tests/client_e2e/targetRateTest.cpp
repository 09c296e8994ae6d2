// The target-rate callback under traffic over the real transport: video
// frames sent to the media server (which echoes them) make the client tell a
// rate, above zero, and no two tellings come closer than the interval.
#include "tests/client_e2e/e2eSupport.h"

#include "quicclient/connection/targetRateFollower.h"

#include <gtest/gtest.h>

#include <mutex>

namespace nalo::client_e2e {
namespace {

using quicclient::client::TargetRateFollower;

constexpr size_t kFrameBytes = 16 * 1024;
// Frames in flight at most, so the traffic is steady rather than one burst.
constexpr size_t kInFlightBytes = 256 * 1024;
// Far more frames than the first telling needs (about one interval of
// completed sends); a bound on the test only.
constexpr size_t kMaxFrames = 20000;
constexpr std::chrono::milliseconds kToldTimeout{20000};

TEST(TargetRateTest, IsToldUnderTrafficNoOftenerThanTheInterval)
{
    const auto server = startMediaServer();
    ASSERT_NE(server, nullptr);
    std::mutex mutex;
    std::vector<std::pair<TargetRateFollower::Clock::time_point, uint64_t>> told;
    const auto echo = std::make_shared<Receiver>();
    auto client = makeClient(Role::Player);
    ASSERT_NE(client, nullptr);
    client->registerCallback("vid_", Receiver::callbackOf(echo));
    client->setTargetRateCallback([&](uint64_t bitsPerSecond) {
        std::lock_guard<std::mutex> lock(mutex);
        told.emplace_back(TargetRateFollower::Clock::now(), bitsPerSecond);
    });
    ASSERT_TRUE(connectAndWait(*client, server->port()));
    ASSERT_TRUE(client->openStream("vid_"));

    const auto toldCount = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return told.size();
    };
    const auto deadline = std::chrono::steady_clock::now() + kToldTimeout;
    size_t sent = 0;
    // Keeps sending until the rate has been told twice (so the spacing
    // shows), the frames run out or the time does.
    for (size_t i = 0; i < kMaxFrames && toldCount() < 2 && std::chrono::steady_clock::now() < deadline;
         ++i) {
        const std::vector<uint8_t> frame = patternBytes(sent, kFrameBytes);
        ASSERT_TRUE(client->send(frame.data(), frame.size(), 0, "vid_"));
        sent += frame.size();
        ASSERT_TRUE(echo->waitForBytes(sent > kInFlightBytes ? sent - kInFlightBytes : 0));
    }
    client.reset(); // no callback after this
    ASSERT_GE(told.size(), 1u) << "no rate was told after " << sent << " bytes";
    for (size_t i = 0; i < told.size(); ++i) {
        EXPECT_GT(told[i].second, 0u) << "telling " << i;
        if (i > 0) {
            EXPECT_GE(told[i].first - told[i - 1].first, TargetRateFollower::MIN_INTERVAL) << "telling " << i;
        }
    }
    std::fprintf(stderr, "target-rate-report: %zu tellings, first %llu bit/s after %zu bytes\n", told.size(),
                 static_cast<unsigned long long>(told.front().second), sent);
}

} // namespace
} // namespace nalo::client_e2e
