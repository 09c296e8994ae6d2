// The connection parameters our transport adds to msquic's set
// (nalo/quicExtensions.h), through the API table: the link estimate beside
// QUIC_STATISTICS_V2 moves with traffic, the socket hook sees every socket a
// client opens before it sends and can refuse one, and a qlog directory gets
// one JSON-SEQ file per connection with its packets in it.
#ifdef NALO_TEST_BUILTIN_TRANSPORT

#include "tests/support/quic/qlogReading.h"
#include "tests/support/quic/quicHarness.h"

#include "nalo/quicExtensions.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace nalo::transport_test {
using namespace nalo::testsupport;
namespace {

constexpr size_t kTransferBytes = 512 * 1024;

QUIC_STATISTICS_V2 statisticsV2(HQUIC connection)
{
    QUIC_STATISTICS_V2 out{};
    uint32_t length = sizeof out;
    EXPECT_EQ(api()->GetParam(connection, QUIC_PARAM_CONN_STATISTICS_V2, &length, &out), QUIC_STATUS_SUCCESS);
    return out;
}

NALO_LINK_ESTIMATE linkEstimate(HQUIC connection)
{
    NALO_LINK_ESTIMATE out{};
    uint32_t length = sizeof out;
    EXPECT_EQ(api()->GetParam(connection, QUIC_PARAM_CONN_NALO_LINK_ESTIMATE, &length, &out),
              QUIC_STATUS_SUCCESS);
    return out;
}

// An echoed transfer of kTransferBytes on a connected client.
void echoTransfer(Harness& h, TestConnection* client)
{
    TestStream* stream = client->openStream();
    ASSERT_TRUE(QUIC_SUCCEEDED(stream->start()));
    ASSERT_EQ(stream->send(patternBytes(kTransferBytes, 3), QUIC_SEND_FLAG_FIN), QUIC_STATUS_PENDING);
    ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE)) << describe(h.log().of(stream));
    ASSERT_EQ(stream->received().size(), kTransferBytes);
}

ServerOptions echoServer()
{
    ServerOptions server;
    server.behaviour.peerStreams.echo = true;
    return server;
}

TEST(LinkEstimate, ZeroBeforeTheStartThenMovesWithTraffic)
{
    Harness h;
    const uint16_t port = h.startServer(echoServer());
    TestConnection* idle = h.newClient();
    const NALO_LINK_ESTIMATE before = linkEstimate(idle->handle());
    EXPECT_EQ(before.DeliveryRateBitsPerSecond, 0u);
    EXPECT_EQ(before.BytesInFlight, 0u);

    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));
    echoTransfer(h, client);
    if (HasFatalFailure()) return;
    const NALO_LINK_ESTIMATE after = linkEstimate(client->handle());
    // A loopback transfer of half a megabyte is sampled many times over.
    EXPECT_GT(after.DeliveryRateBitsPerSecond, 0u);
    const QUIC_STATISTICS_V2 v2 = statisticsV2(client->handle());
    EXPECT_GT(v2.Rtt, 0u);
    EXPECT_LE(v2.MinRtt, v2.Rtt);
    EXPECT_GT(v2.SendCongestionWindow, 0u);
    EXPECT_GE(v2.SendTotalStreamBytes, kTransferBytes);
    // What is in flight never passes the congestion window.
    EXPECT_LE(after.BytesInFlight, v2.SendCongestionWindow);

    uint32_t shortLength = sizeof(NALO_LINK_ESTIMATE) - 1;
    NALO_LINK_ESTIMATE unused{};
    EXPECT_EQ(api()->GetParam(client->handle(), QUIC_PARAM_CONN_NALO_LINK_ESTIMATE, &shortLength, &unused),
              QUIC_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortLength, sizeof(NALO_LINK_ESTIMATE));
}

TEST(LinkEstimate, StatisticsV2ReportTheRttVariance)
{
    Harness h;
    const uint16_t port = h.startServer(echoServer());
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));
    echoTransfer(h, client);
    if (HasFatalFailure()) return;
    QUIC_STATISTICS_V2 out{};
    uint32_t length = QUIC_STATISTICS_V2_SIZE_4;
    ASSERT_EQ(api()->GetParam(client->handle(), QUIC_PARAM_CONN_STATISTICS_V2, &length, &out),
              QUIC_STATUS_SUCCESS);
    EXPECT_EQ(length, QUIC_STATISTICS_V2_SIZE_4);
    // ngtcp2 starts the variance at half the first sample, so it is never 0
    // once an RTT was measured; on loopback it stays below a second.
    EXPECT_GT(out.RttVariance + out.Rtt, 0u);
    EXPECT_LT(out.RttVariance, 1'000'000u);
}

// Records each socket the hook sees and answers with `accept`.
struct HookRecord {
    std::mutex mutex;
    std::vector<std::pair<int, int>> sockets; // fd, family
    bool accept = true;
    sockaddr_storage boundWhenSeen{};
    socklen_t boundLength = 0;

    static BOOLEAN QUIC_API callback(void* context, int fd, int family)
    {
        auto* self = static_cast<HookRecord*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->sockets.emplace_back(fd, family);
        self->boundLength = sizeof self->boundWhenSeen;
        getsockname(fd, reinterpret_cast<sockaddr*>(&self->boundWhenSeen), &self->boundLength);
        return self->accept ? TRUE : FALSE;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sockets.size();
    }
    void setAccept(bool value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        accept = value;
    }
};

QUIC_STATUS setHook(TestConnection* client, HookRecord& record)
{
    NALO_SOCKET_HOOK hook{&HookRecord::callback, &record};
    return api()->SetParam(client->handle(), QUIC_PARAM_CONN_NALO_SOCKET_HOOK, sizeof hook, &hook);
}

// An echo server and a client started with the record as its socket hook.
class SocketHook : public ::testing::Test {
protected:
    TestConnection* startHookedClient()
    {
        const uint16_t port = h_.startServer(echoServer());
        TestConnection* client = h_.newClient();
        EXPECT_EQ(setHook(client, record_), QUIC_STATUS_SUCCESS);
        EXPECT_TRUE(QUIC_SUCCEEDED(client->start(h_.clientConfiguration(), "127.0.0.1", port)));
        return client;
    }

    Harness h_;
    HookRecord record_;
};

TEST_F(SocketHook, SeesEverySocketBeforeItIsBoundAndEveryMove)
{
    Harness& h = h_;
    HookRecord& record = record_;
    TestConnection* client = startHookedClient();
    ASSERT_TRUE(h.waitConnected(client));
    ASSERT_EQ(record.count(), 1u);
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        EXPECT_EQ(record.sockets[0].second, AF_INET);
        // Not bound yet: an app can still choose the network.
        const auto* seen = reinterpret_cast<const sockaddr_in*>(&record.boundWhenSeen);
        EXPECT_EQ(seen->sin_port, 0);
    }
    // A move is refused with INVALID_STATE until the handshake is confirmed
    // and a spare connection id has come, which on a slow machine is after
    // the first tries; every try opens a socket of its own, and each of them
    // is shown to the hook, refused or not.
    size_t tries = 0;
    auto move = [&] {
        const auto until = std::chrono::steady_clock::now() + kEventTimeout;
        for (;;) {
            ++tries;
            const QUIC_STATUS status = client->setLocalAddress(ipv4Address("127.0.0.2", 0));
            if (status != QUIC_STATUS_INVALID_STATE || std::chrono::steady_clock::now() >= until)
                return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // paces the retries
        }
    };
    ASSERT_EQ(move(), QUIC_STATUS_SUCCESS);
    EXPECT_EQ(record.count(), 1u + tries);
    ASSERT_EQ(move(), QUIC_STATUS_SUCCESS);
    EXPECT_EQ(record.count(), 1u + tries);
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        for (const auto& socket : record.sockets) EXPECT_EQ(socket.second, AF_INET);
    }
    echoTransfer(h, client); // the moved connection still carries data
}

TEST_F(SocketHook, RefusalFailsTheStartWithUserCanceled)
{
    Harness& h = h_;
    HookRecord& record = record_;
    record.accept = false;
    TestConnection* client = startHookedClient();
    ASSERT_TRUE(h.log().waitFor(client, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE))
        << describe(h.log().of(client));
    const RecordedEvent ended = h.log().first(client, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
    EXPECT_EQ(ended.status, QUIC_STATUS_USER_CANCELED) << describe(h.log().of(client));
    EXPECT_FALSE(h.log().has(client, QUIC_CONNECTION_EVENT_CONNECTED));
    EXPECT_EQ(record.count(), 1u);
    EXPECT_EQ(h.serverConnectionCount(), 0u); // nothing left the refused socket
}

TEST_F(SocketHook, RefusedMoveKeepsTheConnectionOnItsPath)
{
    Harness& h = h_;
    HookRecord& record = record_;
    TestConnection* client = startHookedClient();
    ASSERT_TRUE(h.waitConnected(client));
    const std::string before = addressText(client->localAddress());
    record.setAccept(false);
    EXPECT_EQ(client->moveTo(ipv4Address("127.0.0.2", 0)), QUIC_STATUS_USER_CANCELED);
    EXPECT_EQ(addressText(client->localAddress()), before);
    echoTransfer(h, client);
}

TEST(SocketHookParam, OnlyBeforeTheStart)
{
    Harness h;
    const uint16_t port = h.startServer(echoServer());
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));
    HookRecord record;
    EXPECT_EQ(setHook(client, record), QUIC_STATUS_INVALID_STATE);
    NALO_SOCKET_HOOK hook{&HookRecord::callback, &record};
    TestConnection* fresh = h.newClient();
    EXPECT_EQ(api()->SetParam(fresh->handle(), QUIC_PARAM_CONN_NALO_SOCKET_HOOK, sizeof hook - 1, &hook),
              QUIC_STATUS_INVALID_PARAMETER);
}

TEST(Qlog, OneJsonSeqFilePerConnectionWithItsPackets)
{
    Harness h;
    const uint16_t port = h.startServer(echoServer());
    const std::string dir = h.dir().path() + "/qlog";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // Its own registration: once that is closed, its qlog files are whole.
    ClientOptions options;
    options.registration = h.openRegistration();
    TestConnection* client = h.newClient(ConnectionBehaviour{}, options.registration);
    ASSERT_EQ(api()->SetParam(client->handle(), QUIC_PARAM_CONN_NALO_QLOG_DIRECTORY, uint32_t(dir.size()),
                              dir.data()),
              QUIC_STATUS_SUCCESS);
    ASSERT_TRUE(QUIC_SUCCEEDED(client->start(h.clientConfiguration(options), "127.0.0.1", port)));
    ASSERT_TRUE(h.waitConnected(client));
    echoTransfer(h, client);
    if (HasFatalFailure()) return;
    EXPECT_EQ(api()->SetParam(client->handle(), QUIC_PARAM_CONN_NALO_QLOG_DIRECTORY, uint32_t(dir.size()),
                              dir.data()),
              QUIC_STATUS_INVALID_STATE);
    h.closeRegistration(options.registration);

    const std::vector<std::string> names = qlogFilesIn(dir);
    ASSERT_EQ(names.size(), 1u);
    const std::string& name = names[0];
    // The original destination id in hex (18 bytes), then the extension.
    EXPECT_EQ(name.size(), 36u + std::string(".sqlog").size()) << name;
    EXPECT_EQ(name.substr(name.size() - 6), ".sqlog");

    const std::vector<nlohmann::json> records = readJsonSeq(dir + "/" + name);
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(records[0].contains("qlog_version")) << records[0].dump();
    // Half a megabyte each way is hundreds of packets.
    EXPECT_GT(eventsNamed(records, "packet_sent"), 100u);
    EXPECT_GT(eventsNamed(records, "packet_received"), 100u);
}

TEST(Qlog, UnwritableDirectoryLeavesTheConnectionWorking)
{
    Harness h;
    const uint16_t port = h.startServer(echoServer());
    const std::string dir = h.dir().path() + "/no-such-directory";
    TestConnection* client = h.newClient();
    ASSERT_EQ(api()->SetParam(client->handle(), QUIC_PARAM_CONN_NALO_QLOG_DIRECTORY, uint32_t(dir.size()),
                              dir.data()),
              QUIC_STATUS_SUCCESS);
    ASSERT_TRUE(QUIC_SUCCEEDED(client->start(h.clientConfiguration(), "127.0.0.1", port)));
    ASSERT_TRUE(h.waitConnected(client));
    echoTransfer(h, client);
}

} // namespace
} // namespace nalo::transport_test

#endif // NALO_TEST_BUILTIN_TRANSPORT
