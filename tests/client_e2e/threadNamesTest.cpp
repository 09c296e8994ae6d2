// The library's threads carry names, so top -H, a profiler or a debugger
// tells them apart: the transport's workers and the reconnect thread here,
// the log writer in the log stand-in's own suite.
#include "tests/support/threadNames.h"
#include "tests/client_e2e/e2eSupport.h"

#include <gtest/gtest.h>

namespace nalo::client_e2e {
namespace {

TEST(ThreadNames, TransportWorkersAndTheReconnectThreadAreNamed)
{
    auto server = startMediaServer();
    ASSERT_NE(server, nullptr);
    auto client = makeClient(Role::Player);
    quicclient::client::ReconnectPolicy policy;
    policy.enabled = true;
    client->setReconnectPolicy(policy);
    ASSERT_TRUE(connectAndWait(*client, server->port()));
    const std::string threads = ::testing::PrintToString(testsupport::threadNames());
    EXPECT_TRUE(testsupport::hasThreadNamed("nalo-quic-")) << threads;
    EXPECT_TRUE(testsupport::hasThreadNamed("nalo-reconnect")) << threads;
}

} // namespace
} // namespace nalo::client_e2e
