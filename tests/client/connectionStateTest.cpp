// Connection state over the recording API table: which event moves a
// connection to which state, the reason a failure carries, the callback
// called once per change with no lock of the library held, and a replaced
// connection that can no longer change the client's state.

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "clientFixture.h"
#include "connectionFixture.h"

namespace clienttest {
namespace {

using quicclient::client::ConnectionFailure;
using quicclient::client::ConnectionHealth;
using quicclient::client::ConnectionState;

// Upper bound on one probe in CallbackRunsWithNoLockHeld. wait_for returns as soon as the probe
// thread is done, so a passing run does not spend these seconds.
constexpr auto kProbeTimeout = std::chrono::seconds(5);

// Records every change the callback is given.
struct StateRecord {
    // Guards the vectors against a callback on another thread. Tests read reasons and threads
    // without it, so those reads belong after the injecting call has returned, when no callback is
    // running.
    std::mutex mutex;
    // The vectors grow together: index i in states, reasons and threads describes the same call.
    std::vector<ConnectionState> states;
    std::vector<std::string> reasons;
    std::vector<std::thread::id> threads;

    // The returned function captures this, so the record has to outlive whatever object holds the
    // callback.
    quicclient::client::ConnectionStateCallback callback()
    {
        return [this](ConnectionState state, const ConnectionFailure& failure) {
            std::lock_guard<std::mutex> lock(mutex);
            states.push_back(state);
            reasons.push_back(failure.reason);
            threads.push_back(std::this_thread::get_id());
        };
    }
    // Returns a copy made under the lock, so the caller can compare it while further changes
    // arrive.
    std::vector<ConnectionState> seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return states;
    }
};

// Builds the event of a shutdown decided on the local side. The status picks the failure reason;
// the code stays 0 unless a test needs one.
QUIC_CONNECTION_EVENT transportShutdown(QUIC_STATUS status, uint64_t code = 0)
{
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT;
    event.SHUTDOWN_INITIATED_BY_TRANSPORT.Status = status;
    event.SHUTDOWN_INITIATED_BY_TRANSPORT.ErrorCode = code;
    return event;
}

// Builds the event of a close requested by the server. It carries an application error code and no
// status.
QUIC_CONNECTION_EVENT peerShutdown(uint64_t code)
{
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER;
    event.SHUTDOWN_INITIATED_BY_PEER.ErrorCode = code;
    return event;
}

// The health object and the record are members, so they are still alive when the inherited
// TearDown destroys the connection and a last change may be reported.
class ConnectionStateTest : public ConnectionFixture {
protected:
    void SetUp() override
    {
        // Has to run first: it creates the connection that attachHealth is called on below.
        ConnectionFixture::SetUp();
        health = std::make_shared<ConnectionHealth>();
        // Set before the connection is attached and started, so that the very first change,
        // Connecting, is recorded.
        health->setCallback(record.callback());
        connection->attachHealth(health);
    }
    std::shared_ptr<ConnectionHealth> health;
    StateRecord record;
};

TEST_F(ConnectionStateTest, ConnectedNeedsHandshakeAndTicket)
{
    EXPECT_EQ(connection->connectionState(), ConnectionState::Idle);
    const HQUIC handle = start();
    EXPECT_EQ(connection->connectionState(), ConnectionState::Connecting);
    // The handshake alone is not enough. The state stays Connecting until the resumption ticket
    // arrives.
    fake.connected(handle);
    EXPECT_EQ(connection->connectionState(), ConnectionState::Connecting);
    fake.ticket(handle, 10);
    fake.ticket(handle, 20); // a second ticket is no change
    EXPECT_EQ(connection->connectionState(), ConnectionState::Connected);
    EXPECT_EQ(health->state(), ConnectionState::Connected);
    // A shutdown the client asks for itself ends in Closed, not Failed, and leaves the failure
    // reason empty, as the last check shows.
    connection->shutdownConnection();
    fake.connectionShutdownComplete(handle);
    EXPECT_EQ(connection->connectionState(), ConnectionState::Closed);
    // Three entries for six steps: neither the CONNECTED event nor the second ticket reached the
    // callback.
    EXPECT_EQ(record.seen(),
              (std::vector<ConnectionState>{ConnectionState::Connecting, ConnectionState::Connected,
                                            ConnectionState::Closed}));
    EXPECT_TRUE(connection->lastFailure().reason.empty());
}

TEST_F(ConnectionStateTest, TransportAndPeerShutdownsFailWithTheirReason)
{
    struct Case {
        const char* name;
        QUIC_CONNECTION_EVENT event;
        // Tells the two UNREACHABLE rows apart: with 1 packet sent the peer's host was reached and
        // refused, with 0 the name was never resolved.
        uint64_t packetsSent;
        // Tells the two CONNECTION_IDLE rows apart: before the handshake the same status is a
        // handshake timeout, afterwards an idle timeout.
        bool handshakeDone;
        std::string reason;
    };
    const Case cases[] = {
        {"refused", transportShutdown(QUIC_STATUS_UNREACHABLE), 1, false, "connection refused"},
        {"unresolved", transportShutdown(QUIC_STATUS_UNREACHABLE), 0, false, "host name did not resolve"},
        {"handshake timeout", transportShutdown(QUIC_STATUS_CONNECTION_IDLE), 5, false,
         "no answer from media.example:4433 within the handshake timeout"},
        {"idle", transportShutdown(QUIC_STATUS_CONNECTION_IDLE), 5, true, "idle timeout"},
        {"peer", peerShutdown(0x2a), 5, true, "server closed the connection (code 0x2a)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            StdoutCapture out;
            // A failed connection is not reused: each case gets a new one. The assignment destroys
            // the previous connection only after the new one is built. The health object and
            // record carry over, so the record grows and only its last entry is checked below.
            connection = std::make_unique<quicclient::client::NaloQuicConnection>(registration, configuration,
                                                                                  fake.table(), callbacks);
        }
        // Without this the new connection would not report to the shared health object, which
        // would still show the case before.
        connection->attachHealth(health);
        // Has to be in place before the shutdown event is injected, because the reason depends on
        // it.
        fake.setPacketsSent(c.packetsSent);
        ASSERT_TRUE(connection->connectQuicServer("media.example", 4433, false));
        const HQUIC handle = fake.lastConnection();
        if (c.handshakeDone) {
            fake.connected(handle);
            fake.ticket(handle, 10);
        }
        // The state and reason are settled by this first event, before the shutdown completes.
        fake.connectionEvent(handle, c.event);
        EXPECT_EQ(connection->connectionState(), ConnectionState::Failed);
        EXPECT_EQ(connection->lastFailure().reason, c.reason);
        // The end of the shutdown leaves it failed, with the same reason.
        fake.connectionShutdownComplete(handle);
        EXPECT_EQ(connection->connectionState(), ConnectionState::Failed);
        EXPECT_EQ(health->lastFailure().reason, c.reason);
        EXPECT_EQ(record.seen().back(), ConnectionState::Failed);
        EXPECT_EQ(record.reasons.back(), c.reason);
    }
}

TEST_F(ConnectionStateTest, MalformedHostFailsBeforeTheStartAndFailedStartsFailToo)
{
    // The call still returns true because the transport accepted the start; the failure shows in
    // the state and the reason instead.
    ASSERT_TRUE(connection->connectQuicServer("127.0.0.1:4433", 4433, false));
    EXPECT_EQ(connection->connectionState(), ConnectionState::Failed);
    // The host is quoted exactly as passed in, including the port that makes it malformed.
    EXPECT_EQ(connection->lastFailure().reason, "malformed address: \"127.0.0.1:4433\"");
    // Failed before the transport was asked to start: the host is still
    // passed on unchanged, as connecting always has.
    EXPECT_EQ(record.seen(),
              (std::vector<ConnectionState>{ConnectionState::Connecting, ConnectionState::Failed}));
    EXPECT_EQ(fake.callsOf("ConnectionStart").size(), 1u);
    fake.connectionShutdownComplete(fake.lastConnection());

    {
        StdoutCapture out;
        connection = std::make_unique<quicclient::client::NaloQuicConnection>(registration, configuration,
                                                                              fake.table(), callbacks);
    }
    // Scripted only now, so the first start above succeeded. From here on ConnectionStart returns
    // this status in this test.
    fake.setStatus("ConnectionStart", QUIC_STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(connection->connectQuicServer("127.0.0.1", 0, false));
    EXPECT_EQ(connection->connectionState(), ConnectionState::Failed);
    // The host is fine here, so the reason names the port, while the failure keeps the transport's
    // own status.
    EXPECT_EQ(connection->lastFailure().reason, "malformed address: port 0");
    EXPECT_EQ(connection->lastFailure().status, QUIC_STATUS_INVALID_PARAMETER);
}

TEST_F(ConnectionStateTest, CallbackRunsWithNoLockHeld)
{
    // From inside the callback another thread reads everything that takes a
    // lock of the library; a lock held across the call would block it.
    std::vector<bool> probesFinished;
    // Replaces the callback installed in SetUp, so the record gets nothing in this test.
    health->setCallback([&](ConnectionState, const ConnectionFailure&) {
        // A second thread is needed: the thread running the callback could re-enter a recursive
        // lock it already holds and hide the problem.
        auto probe = std::async(std::launch::async, [&] {
            (void)connection->lastFailure();
            (void)connection->pendingBytes("vid_");
            (void)health->lastFailure();
        });
        probesFinished.push_back(probe.wait_for(kProbeTimeout) == std::future_status::ready);
    });
    const HQUIC handle = start();
    fake.connected(handle);
    fake.ticket(handle, 10);
    fake.connectionEvent(handle, transportShutdown(QUIC_STATUS_CONNECTION_IDLE));
    // One entry for each change: Connecting from start(), Connected from the ticket, Failed from
    // the idle shutdown.
    EXPECT_EQ(probesFinished, (std::vector<bool>{true, true, true}));
}

TEST(ConnectionHealthDelivery, ChangesArriveOnceInOrderAndOnlyFromTheCurrentConnection)
{
    ConnectionHealth health;
    StateRecord record;
    health.setCallback(record.callback());
    // The returned value names one connection. Posts carry it, and health accepts them only while
    // that connection is the latest one begun.
    const auto first = health.beginConnection();
    health.post(first, ConnectionState::Connecting, nullptr);
    EXPECT_TRUE(record.seen().empty()); // posting never calls the callback
    health.deliver();
    {
        // While this object lives, deliver() calls nothing back. Its destructor does the delivery,
        // which is why Failed is in the record after the scope without another deliver().
        ConnectionHealth::DeferredDelivery hold(health);
        ConnectionFailure failure;
        failure.reason = "connection refused";
        health.post(first, ConnectionState::Failed, &failure);
        health.deliver(); // held back
        EXPECT_EQ(record.seen(), (std::vector<ConnectionState>{ConnectionState::Connecting}));
        // The state is updated by post() itself, so it can be ahead of what the callback has seen.
        EXPECT_EQ(health.state(), ConnectionState::Failed);
    }
    EXPECT_EQ(record.seen(),
              (std::vector<ConnectionState>{ConnectionState::Connecting, ConnectionState::Failed}));
    // From here on the first connection is replaced, and what it posts changes neither the record
    // nor the state.
    const auto second = health.beginConnection();
    health.post(first, ConnectionState::Closed, nullptr); // the replaced connection ends: not reported
    health.deliver();
    health.post(second, ConnectionState::Connecting, nullptr);
    health.deliver();
    EXPECT_EQ(record.seen(),
              (std::vector<ConnectionState>{ConnectionState::Connecting, ConnectionState::Failed,
                                            ConnectionState::Connecting}));
    EXPECT_EQ(health.state(), ConnectionState::Connecting);
    // Starting a new connection does not clear the last failure.
    EXPECT_EQ(health.lastFailure().reason, "connection refused");
    // After stop() a post from the current connection is not reported either, so the record stays
    // at three entries.
    health.stop();
    health.post(second, ConnectionState::Connected, nullptr);
    health.deliver();
    EXPECT_EQ(record.seen().size(), 3u);
}

TEST(ConnectionHealthDelivery, ConcurrentChangesNeverOverlapInTheCallback)
{
    ConnectionHealth health;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> calls{0};
    health.setCallback([&](ConnectionState, const ConnectionFailure&) {
        // fetch_add returns the value before the addition, so anything but 0 means another thread
        // is inside the callback at this moment.
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        // Gives other threads a chance to run while this one is inside, so an overlap is more
        // likely to show.
        std::this_thread::yield();
        inside.fetch_sub(1);
        calls.fetch_add(1);
    });
    const auto g = health.beginConnection();
    constexpr int kThreads = 4;
    constexpr int kPostsPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPostsPerThread; ++i) {
                // The same state is posted every time, yet each post counts as a change: 4 threads
                // with 500 posts must give 2000 calls, none merged.
                health.post(g, ConnectionState::Connecting, nullptr);
                health.deliver();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Delivers whatever is still queued once the threads have ended, so the count below is final.
    health.deliver();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(calls.load(), kThreads * kPostsPerThread);
}

class ClientStateTest : public ClientFixture {
protected:
    StateRecord record; // outlives the client, which TearDown destroys
};

TEST_F(ClientStateTest, ClientFollowsItsCurrentConnectionOnly)
{
    makeClient();
    StdoutCapture out;
    EXPECT_EQ(client->connectionState(), ConnectionState::Idle);
    ASSERT_TRUE(client->initialize());
    // Installed before connect(), which reports Connecting before it returns.
    client->setStateCallback(record.callback());
    ASSERT_TRUE(client->connect("127.0.0.1", 4433));
    // Reported from connect() itself, on the calling thread.
    EXPECT_EQ(record.seen(), (std::vector<ConnectionState>{ConnectionState::Connecting}));
    EXPECT_EQ(record.threads.at(0), std::this_thread::get_id());
    const HQUIC first = fake.lastConnection();
    // One packet sent turns the UNREACHABLE status below into a refused connection instead of an
    // unresolved name.
    fake.setPacketsSent(1);
    fake.connectionEvent(first, transportShutdown(QUIC_STATUS_UNREACHABLE));
    EXPECT_EQ(client->connectionState(), ConnectionState::Failed);
    EXPECT_EQ(client->lastFailure().reason, "connection refused");

    // A reconnect: the replaced connection's end no longer moves the client.
    ASSERT_TRUE(client->connect("127.0.0.1", 4433));
    const HQUIC second = fake.lastConnection();
    // The old connection completes its shutdown while the new one is connecting. Had it still
    // counted, the client would have left Connecting here.
    fake.connectionShutdownComplete(first);
    EXPECT_EQ(client->connectionState(), ConnectionState::Connecting);
    fake.connected(second);
    fake.ticket(second, 10);
    EXPECT_EQ(client->connectionState(), ConnectionState::Connected);
    EXPECT_TRUE(client->isConnected());
    // The last failure stays readable until the next one.
    EXPECT_EQ(client->lastFailure().reason, "connection refused");
    // The Closed change must reach the callback before reset() returns, since the record is read
    // right after.
    client.reset(); // closes the connection: reported as closed
    EXPECT_EQ(record.seen(),
              (std::vector<ConnectionState>{ConnectionState::Connecting, ConnectionState::Failed,
                                            ConnectionState::Connecting, ConnectionState::Connected,
                                            ConnectionState::Closed}));
}

} // namespace
} // namespace clienttest
