// Graceful shutdown under repetition: every ConnectionShutdown must reach
// SHUTDOWN_COMPLETE within the closing period, not just most of them.
#include "tests/support/quic/quicHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace nalo::transport_test {
using namespace nalo::testsupport;
namespace {

// Enough connections (over both parameters) to catch a one-in-a-hundred
// miss. They run in batches: each graceful close waits out a closing period
// (3 PTO, ~80 ms on loopback) because our peer answers a CONNECTION_CLOSE
// with silence, so one at a time would take half a minute.
constexpr int kRounds = 150; // per parameter: 300 in all
constexpr int kParallel = 10;
// A broken build stops after this many misses rather than waiting out each.
constexpr int kMaxStalls = 3;
// Handshakes of a whole batch at once, on a loaded machine.
constexpr std::chrono::seconds kConnectBound{10};
// The closing period is capped at 2 s; anything past this is a lost deadline
// or a lost delivery, not a slow peer.
constexpr std::chrono::seconds kShutdownBound{5};

// Parameter: whether the clients share the server's registration (then both
// ends of a connection may be served by one worker thread) or have their own.
class ShutdownStress : public ::testing::TestWithParam<bool> {};

TEST_P(ShutdownStress, EveryGracefulShutdownCompletes)
{
    Harness h;
    const uint16_t port = h.startServer();
    // One configuration for all rounds: loading trust per connection would
    // dominate the run time.
    ClientOptions options;
    if (!GetParam()) options.registration = h.openRegistration();
    HQUIC configuration = h.clientConfiguration(options);

    std::string stalled;
    int stalls = 0;
    for (int batch = 0; batch < kRounds / kParallel && stalls < kMaxStalls; ++batch) {
        std::vector<TestConnection*> clients;
        for (int i = 0; i < kParallel; ++i) {
            TestConnection* client = h.newClient(ConnectionBehaviour(), options.registration);
            ASSERT_EQ(client->start(configuration, "127.0.0.1", port), QUIC_STATUS_PENDING);
            clients.push_back(client);
        }
        bool allConnected = true;
        for (TestConnection* client : clients) {
            allConnected =
                h.log().waitFor(client, QUIC_CONNECTION_EVENT_CONNECTED, kConnectBound) && allConnected;
        }
        if (allConnected) {
            for (TestConnection* client : clients) client->shutdown();
            for (int i = 0; i < kParallel; ++i) {
                if (!h.log().waitFor(clients[i], QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE, kShutdownBound)) {
                    ++stalls;
                    stalled += " " + std::to_string(batch * kParallel + i);
                }
            }
        }
        // Close ends a stalled connection at once, so one miss does not hide the next.
        for (TestConnection* client : clients) client->close();
        ASSERT_TRUE(allConnected) << "batch " << batch;
        for (TestConnection* client : clients) {
            EXPECT_EQ(h.log().count(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE), 1u)
                << "batch " << batch;
        }
    }
    EXPECT_EQ(stalls, 0) << "no SHUTDOWN_COMPLETE within " << kShutdownBound.count() << " s for connections"
                         << stalled;
}

INSTANTIATE_TEST_SUITE_P(Registrations, ShutdownStress, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "SharedWithServer" : "OwnRegistration";
                         });

} // namespace
} // namespace nalo::transport_test
