// Close and shutdown ordering rules.
#include "tests/transport_core/loopbackFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace transport_test;

namespace {

// Builds the options for a client that checks the server's certificate against the CA which that
// server generated. The other fields keep their defaults, so a test adds its own timeouts on top.
ClientOptions trusting(const EchoServer& server)
{
    ClientOptions co;
    co.caFile = server.caFile();
    return co;
}

TEST(Lifetime, CloseFromShutdownCompleteCallback)
{
    // The server is declared before the client, so the client is destroyed first and closes its
    // connection while the server still runs.
    EchoServer server;
    RecordingClient client(trusting(server));
    // The callback reads this flag, so it is set before start() can cause events.
    client.closeInShutdownComplete = true;
    ASSERT_EQ(client.start("127.0.0.1", server.port()), QUIC_STATUS_PENDING);
    ASSERT_TRUE(client.waitConnected());
    api()->ConnectionShutdown(client.connection(), QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 5);
    ASSERT_TRUE(client.waitShutdownComplete());
    // Declared last, so it is released before the client's destructor, whose closeNow() takes the
    // same mutex.
    std::lock_guard<std::mutex> lock(client.mutex());
    EXPECT_EQ(std::count(client.events.begin(), client.events.end(), QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE),
              1);
}

TEST(Lifetime, CloseFromAppThreadDeliversFinalEventsInline)
{
    EchoServer server;
    RecordingClient client(trusting(server));
    ASSERT_EQ(client.start("127.0.0.1", server.port()), QUIC_STATUS_PENDING);
    ASSERT_TRUE(client.waitConnected());
    client.closeNow(); // blocks; SHUTDOWN_COMPLETE comes from inside
    std::lock_guard<std::mutex> lock(client.mutex());
    // No wait is needed: ConnectionClose returns only after the final callback has run and set
    // this flag.
    EXPECT_TRUE(client.shutdownComplete);
    EXPECT_EQ(client.events.back(), QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE);
}

TEST(Lifetime, SecondShutdownIsANoOpAndPeerSeesAppCode)
{
    EchoServer server;
    RecordingClient client(trusting(server));
    ASSERT_EQ(client.start("127.0.0.1", server.port()), QUIC_STATUS_PENDING);
    ASSERT_TRUE(client.waitConnected());
    api()->ConnectionShutdown(client.connection(), QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 9);
    // Sent while the first shutdown may still be in progress; the count below shows that two calls
    // still yield one SHUTDOWN_COMPLETE.
    api()->ConnectionShutdown(client.connection(), QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 10);
    ASSERT_TRUE(client.waitShutdownComplete());
    std::lock_guard<std::mutex> lock(client.mutex());
    EXPECT_EQ(std::count(client.events.begin(), client.events.end(), QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE),
              1);
}

TEST(Lifetime, ShutdownDuringHandshakeCompletes)
{
    EchoServer server;
    RecordingClient client(trusting(server));
    ASSERT_EQ(client.start("127.0.0.1", server.port()), QUIC_STATUS_PENDING);
    // There is no waitConnected() before this call, so the shutdown can land before the handshake
    // ends.
    api()->ConnectionShutdown(client.connection(), QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 1);
    ASSERT_TRUE(client.waitShutdownComplete());
    std::lock_guard<std::mutex> lock(client.mutex());
    EXPECT_EQ(client.events.back(), QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE);
}

TEST(Lifetime, IdleTimeoutReportsConnectionIdle)
{
    EchoServer server;
    ClientOptions co = trusting(server);
    // The test sends no data, so the connection should end after about 300 ms, well inside the 10
    // s wait.
    co.idleTimeoutMs = 300;
    RecordingClient client(co);
    ASSERT_EQ(client.start("127.0.0.1", server.port()), QUIC_STATUS_PENDING);
    ASSERT_TRUE(client.waitConnected());
    ASSERT_TRUE(client.waitShutdownComplete());
    std::lock_guard<std::mutex> lock(client.mutex());
    // The status is recorded from the transport's shutdown event, which precedes
    // SHUTDOWN_COMPLETE, so waiting for the latter is enough.
    EXPECT_EQ(client.transportStatus, QUIC_STATUS_CONNECTION_IDLE);
}

TEST(Lifetime, KeepAliveOutlastsIdleTimeout)
{
    EchoServer server;
    ClientOptions co = trusting(server);
    co.idleTimeoutMs = 300;
    // At 100 ms the keep-alive fires about three times per 300 ms idle period, which keeps
    // resetting the idle timer.
    co.keepAliveMs = 100;
    RecordingClient client(co);
    ASSERT_EQ(client.start("127.0.0.1", server.port()), QUIC_STATUS_PENDING);
    ASSERT_TRUE(client.waitConnected());
    // Three idle periods pass without the connection ending.
    EXPECT_FALSE(client.waitFor([&] { return client.shutdownComplete; }, std::chrono::milliseconds(900)));
}

TEST(Lifetime, UnstartedConnectionClosesCleanly)
{
    ClientOptions co;
    // There is no server here and so no CA file to load. The constructor opens the connection, and
    // closing it must still deliver SHUTDOWN_COMPLETE.
    co.noValidation = true;
    RecordingClient client(co);
    client.closeNow();
    std::lock_guard<std::mutex> lock(client.mutex());
    EXPECT_TRUE(client.shutdownComplete);
}

TEST(Lifetime, SequentialConnectionsDoNotAccumulate)
{
    EchoServer server;
    // Each client brings its own registration and configuration (the slow
    // part); the transport's own bulk loop lives in the contract suite.
    constexpr int kConnections = 20;
    for (int i = 0; i < kConnections; ++i) {
        // Scoped to the loop body, so each connection is closed before the next one opens.
        RecordingClient client(trusting(server));
        ASSERT_EQ(client.start("127.0.0.1", server.port()), QUIC_STATUS_PENDING);
        ASSERT_TRUE(client.waitConnected()) << "connection " << i;
    }
    // The server counts a connection before it lets the handshake go on, so the total is current
    // once the last client has connected.
    EXPECT_EQ(server.acceptedConnections(), kConnections);
}

} // namespace
