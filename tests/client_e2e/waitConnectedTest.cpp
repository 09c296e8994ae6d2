// waitConnected over the real transport: it returns true once the client is
// usable and false once the connection failed or was closed, each time right
// after the state change (measured against the state callback's report of
// it), false when its time is up with the connection still trying, and false
// at once before any connect.
#include "tests/client_e2e/e2eSupport.h"
#include "tests/support/clientStateWatcher.h"
#include "tests/support/uniqueFd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

namespace nalo::client_e2e {
namespace {

using testsupport::StateWatcher;

using quicclient::client::ConnectionState;

// How far waitConnected's return may lie from the state callback's report
// of the same change. Both follow one recorded change (the wait is woken by
// it, the callback is called right after it), so natively only a thread
// wake-up lies between them; an emulated CPU (the AArch64 stage under
// qemu-user) schedules threads far more coarsely, hence its own bound.
#ifdef NALO_TEST_UNDER_EMULATION
constexpr std::chrono::milliseconds kReturnGap{500};
#else
constexpr std::chrono::milliseconds kReturnGap{50};
#endif
// Longer than any case takes to settle: a case that is still waiting then
// is a failure of its own.
constexpr uint32_t kWaitMs = 20000;

// What a case connects to, and what keeps it alive meanwhile.
struct Target {
    uint16_t port = 0;
    std::shared_ptr<tools::MediaServer> server;
    std::shared_ptr<testsupport::UniqueFd> silentSocket;
};

struct WaitCase {
    const char* name;
    std::function<Target()> target;
    // Done on another thread once the wait is under way (nothing: the
    // connection settles on its own).
    std::function<void(NaloQuicClient&)> meanwhile;
    bool expected;
    ConnectionState settledIn;
    std::string reason; // lastFailure() afterwards
};

std::vector<WaitCase> waitCases()
{
    return {
        {"Connects",
         [] {
             Target t;
             t.server = startMediaServer();
             t.port = t.server ? t.server->port() : 0;
             return t;
         },
         nullptr, true, ConnectionState::Connected, ""},
        {"RefusedPort",
         [] {
             Target t;
             testsupport::UniqueFd closed = boundUdpSocket(&t.port); // closed again: nothing listens
             return t;
         },
         nullptr, false, ConnectionState::Failed, "connection refused"},
        {"UntrustedCertificate",
         [] {
             Target t;
             t.server = startMediaServer(30000, false, nullptr); // a self-signed certificate
             t.port = t.server ? t.server->port() : 0;
             return t;
         },
         nullptr, false, ConnectionState::Failed, "certificate not trusted: unknown issuer"},
        {"ClosedWhileWaiting",
         [] {
             Target t;
             t.silentSocket =
                 std::make_shared<testsupport::UniqueFd>(boundUdpSocket(&t.port)); // never answers
             return t;
         },
         [](NaloQuicClient& client) { client.closeConnections(); }, false, ConnectionState::Closed, ""},
    };
}

void PrintTo(const WaitCase& c, std::ostream* out)
{
    *out << c.name;
}

class WaitConnectedTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitConnectedTest, ReturnsRightAfterTheStateSettles)
{
    const WaitCase& c = GetParam();
    Target target = c.target();
    ASSERT_NE(target.port, 0);
    auto client = makeClient(Role::Player);
    ASSERT_NE(client, nullptr);
    auto watcher = StateWatcher::watch(*client);
    ASSERT_TRUE(client->connect("127.0.0.1", target.port));

    std::thread other;
    if (c.meanwhile) {
        // Once the connection is under way, from another thread, as an app's
        // UI thread would close while a worker waits.
        ASSERT_TRUE(watcher->waitFor(ConnectionState::Connecting, kConnectTimeout).has_value());
        other = std::thread([&] { c.meanwhile(*client); });
    }
    const bool result = client->waitConnected(kWaitMs);
    const StateWatcher::Clock::time_point returned = StateWatcher::Clock::now();
    if (other.joinable()) other.join();

    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(client->isConnected(), c.expected); // true means usable at once
    const std::optional<StateWatcher::Change> settled = watcher->waitFor(c.settledIn, kConnectTimeout);
    ASSERT_TRUE(settled.has_value()) << "never reported "
                                     << quicclient::client::connectionStateName(c.settledIn);
    const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(returned - settled->at);
    std::fprintf(stderr, "wait-connected: %-22s returned %+8.3f ms from the state report\n", c.name,
                 gap.count() / 1000.0);
    EXPECT_LE(std::chrono::abs(gap), kReturnGap)
        << "waitConnected returned " << gap.count() << " us from the report of the change";
    EXPECT_EQ(client->lastFailure().reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitConnectedTest, ::testing::ValuesIn(waitCases()),
                         [](const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

TEST(WaitConnected, FalseWhenItsTimeIsUpWithTheConnectionStillTrying)
{
    uint16_t port = 0;
    testsupport::UniqueFd silent = boundUdpSocket(&port); // receives, never answers
    auto client = makeClient(Role::Player);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->connect("127.0.0.1", port));
    constexpr uint32_t kShortWaitMs = 200;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->waitConnected(kShortWaitMs));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kShortWaitMs));
    EXPECT_EQ(client->connectionState(), ConnectionState::Connecting);
    EXPECT_TRUE(client->lastFailure().reason.empty());
}

TEST(WaitConnected, FalseAtOnceBeforeAnyConnect)
{
    auto client = makeClient(Role::Player);
    ASSERT_NE(client, nullptr);
    // Nothing to wait for: the whole wait would be a hang.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->waitConnected(kWaitMs));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kWaitMs / 2));
    EXPECT_EQ(client->connectionState(), ConnectionState::Idle);
}

TEST(WaitConnected, FollowsASecondConnect)
{
    auto server = startMediaServer();
    ASSERT_NE(server, nullptr);
    auto client = makeClient(Role::Player);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->connect("127.0.0.1", server->port()));
    ASSERT_TRUE(client->waitConnected(kWaitMs)) << client->lastFailure().reason;
    // A second connect replaces the first: the wait follows the new one.
    ASSERT_TRUE(client->connect("127.0.0.1", server->port()));
    EXPECT_TRUE(client->waitConnected(kWaitMs)) << client->lastFailure().reason;
    EXPECT_TRUE(client->isConnected());
}

} // namespace
} // namespace nalo::client_e2e
