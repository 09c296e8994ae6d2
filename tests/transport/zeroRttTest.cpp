// 0-RTT: a client resuming on a ticket sends the stream data it allowed
// (QUIC_SEND_FLAG_ALLOW_0_RTT) in its first flight; a server that accepts
// early data sees it before the handshake completes, one that refuses it
// still gets every byte exactly once after the handshake; tickets the app
// hands back are checked before they are used.
#include "tests/support/quic/lossyRelay.h"
#include "tests/support/quic/quicHarness.h"
#include "tests/support/uniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace nalo::transport_test {
using namespace nalo::testsupport;
namespace {

ServerOptions echoServer(QUIC_SERVER_RESUMPTION_LEVEL level)
{
    ServerOptions server;
    server.settings.serverResumptionLevel(level);
    server.behaviour.sendTicket = true;
    server.behaviour.peerStreams.echo = true;
    return server;
}

// A full handshake with the harness's server; returns the ticket it gave.
std::string ticketFrom(Harness& h, HQUIC configuration, uint16_t port)
{
    TestConnection* first = h.connect(configuration, port);
    EXPECT_TRUE(h.log().waitFor(first, QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED))
        << describe(h.log().all());
    first->shutdown();
    EXPECT_TRUE(h.log().waitFor(first, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE));
    return first->lastTicket();
}

// Stream ids as QUIC_PARAM_STREAM_ID gives them, read inside each stream's
// first RECEIVE (the handle is valid there); shared by the callback threads.
class SeenIds {
public:
    StreamBehaviour recorder(bool echo)
    {
        StreamBehaviour b;
        b.echo = echo;
        b.hook = [this](TestStream& stream, QUIC_STREAM_EVENT* event) {
            if (event->Type == QUIC_STREAM_EVENT_RECEIVE) note(stream);
            return QUIC_STATUS_SUCCESS;
        };
        return b;
    }
    std::map<const TestStream*, uint64_t> ids() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ids_;
    }

private:
    void note(TestStream& stream)
    {
        uint64_t id = UINT64_MAX;
        uint32_t length = sizeof(id);
        if (api()->GetParam(stream.handle(), QUIC_PARAM_STREAM_ID, &length, &id) != QUIC_STATUS_SUCCESS)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        ids_.emplace(&stream, id);
    }
    mutable std::mutex mutex_;
    std::map<const TestStream*, uint64_t> ids_;
};

size_t countOf(const std::vector<RecordedEvent>& events, uint32_t type)
{
    return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                             [type](const RecordedEvent& e) { return e.type == type; }));
}

struct EarlyCase {
    const char* name;
    QUIC_SERVER_RESUMPTION_LEVEL level;
    bool foreignTicket;  // the ticket comes from another server (other ticket key)
    bool expectAccepted; // the server takes the data in 0-RTT
    bool expectResumed;
};

void PrintTo(const EarlyCase& c, std::ostream* os)
{
    *os << c.name;
}

class EarlyData : public ::testing::TestWithParam<EarlyCase> {};

// Streams opened, started and written before ConnectionStart, every send
// allowed in 0-RTT: what the server does with them depends on its level.
TEST_P(EarlyData, FirstFlightStreamsArriveExactlyOnce)
{
    const EarlyCase& c = GetParam();
    SeenIds clientIds, serverIds;
    Harness h;
    ServerOptions options = echoServer(c.level);
    options.behaviour.peerStreams = serverIds.recorder(true);
    const uint16_t port = h.startServer(options);
    HQUIC configuration = h.clientConfiguration();
    std::string ticket;
    std::unique_ptr<Harness> other;
    if (c.foreignTicket) {
        other = std::make_unique<Harness>();
        const uint16_t otherPort = other->startServer(echoServer(QUIC_SERVER_RESUME_AND_ZERORTT));
        ticket = ticketFrom(*other, other->clientConfiguration(), otherPort);
    } else {
        ticket = ticketFrom(h, configuration, port);
    }
    ASSERT_FALSE(ticket.empty());

    TestConnection* client = h.newClient();
    ASSERT_EQ(api()->SetParam(client->handle(), QUIC_PARAM_CONN_RESUMPTION_TICKET,
                              static_cast<uint32_t>(ticket.size()), ticket.data()),
              QUIC_STATUS_SUCCESS);
    // Two streams, each with several sends spread over several packets.
    const std::vector<std::string> parts = {patternBytes(1200, 1), patternBytes(3000, 2),
                                            patternBytes(700, 3)};
    std::vector<TestStream*> streams = {client->openStream(clientIds.recorder(false)),
                                        client->openStream(clientIds.recorder(false))};
    for (TestStream* stream : streams) {
        ASSERT_TRUE(QUIC_SUCCEEDED(stream->start()));
        for (size_t i = 0; i < parts.size(); ++i) {
            const QUIC_SEND_FLAGS fin = i + 1 == parts.size() ? QUIC_SEND_FLAG_FIN : QUIC_SEND_FLAG_NONE;
            ASSERT_TRUE(
                QUIC_SUCCEEDED(stream->send(parts[i], QUIC_SEND_FLAGS(QUIC_SEND_FLAG_ALLOW_0_RTT | fin))));
        }
    }
    ASSERT_TRUE(QUIC_SUCCEEDED(client->start(configuration, "127.0.0.1", port)));
    const std::string whole = parts[0] + parts[1] + parts[2];

    TestConnection* server = h.waitServerConnection(c.foreignTicket ? 0 : 1);
    ASSERT_NE(server, nullptr);
    std::set<uint64_t> toldIds;
    for (TestStream* stream : streams) {
        ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN))
            << describe(h.log().of(stream));
        EXPECT_EQ(stream->received(), whole); // the echo, byte-exact
        ASSERT_TRUE(h.log().waitForCount(stream, QUIC_STREAM_EVENT_SEND_COMPLETE, parts.size()));
        ASSERT_TRUE(client->waitCallbacksIdle());
        // One SEND_COMPLETE per send, none canceled.
        EXPECT_EQ(countOf(h.log().of(stream), QUIC_STREAM_EVENT_SEND_COMPLETE), parts.size());
        EXPECT_EQ(stream->sendsCanceled(), 0u);
        // The id the app was told at the start is the one the stream keeps.
        const uint64_t told = h.log().first(stream, QUIC_STREAM_EVENT_START_COMPLETE).id;
        ASSERT_EQ(clientIds.ids().count(stream), 1u);
        EXPECT_EQ(clientIds.ids().at(stream), told);
        toldIds.insert(told);
    }
    ASSERT_TRUE(h.waitConnected(client));
    EXPECT_EQ(h.log().first(client, QUIC_CONNECTION_EVENT_CONNECTED).sessionResumed, c.expectResumed);

    // The server got each stream's bytes exactly once.
    ASSERT_TRUE(server->waitCallbacksIdle());
    ASSERT_EQ(server->waitPeerStream(1) != nullptr, true);
    const uint64_t serverConnected = h.log().first(server, QUIC_CONNECTION_EVENT_CONNECTED).seq;
    for (const RecordedEvent& started : h.log().of(server)) {
        if (started.type != QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED) continue;
        auto* peer = static_cast<TestStream*>(started.clientContext);
        EXPECT_EQ(peer->received(), whole);
        const bool early = (started.flags & QUIC_STREAM_OPEN_FLAG_0_RTT) != 0;
        EXPECT_EQ(early, c.expectAccepted) << describe(h.log().of(server));
        // Accepted early data reaches the server before its handshake completes.
        if (c.expectAccepted) {
            EXPECT_LT(started.seq, serverConnected);
            // The resumption is announced before the streams it carries.
            EXPECT_TRUE(h.log().has(server, QUIC_CONNECTION_EVENT_RESUMED));
            EXPECT_LT(h.log().first(server, QUIC_CONNECTION_EVENT_RESUMED).seq, started.seq);
        }
        const RecordedEvent firstReceive = h.log().first(peer, QUIC_STREAM_EVENT_RECEIVE);
        EXPECT_EQ((firstReceive.flags & QUIC_RECEIVE_FLAG_0_RTT) != 0, c.expectAccepted);
    }
    EXPECT_EQ(countOf(h.log().of(server), QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED), streams.size());
    // ...and the id the server saw on the wire.
    std::set<uint64_t> wireIds;
    for (const auto& kv : serverIds.ids()) wireIds.insert(kv.second);
    EXPECT_EQ(wireIds, toldIds);
}

INSTANTIATE_TEST_SUITE_P(
    ZeroRtt, EarlyData,
    ::testing::Values(EarlyCase{"Accepted", QUIC_SERVER_RESUME_AND_ZERORTT, false, true, true},
                      EarlyCase{"RejectedByResumeOnlyServer", QUIC_SERVER_RESUME_ONLY, false, false, true},
                      EarlyCase{"RejectedForeignTicket", QUIC_SERVER_RESUME_AND_ZERORTT, true, false, false}),
    [](const ::testing::TestParamInfo<EarlyCase>& info) { return std::string(info.param.name); });

// A send without ALLOW_0_RTT waits for the handshake, and so does every
// send behind it on that stream; the allowed one before it goes early.
TEST(ZeroRtt, SendWithoutAllowWaitsForHandshake)
{
    Harness h;
    const uint16_t port = h.startServer(echoServer(QUIC_SERVER_RESUME_AND_ZERORTT));
    HQUIC configuration = h.clientConfiguration();
    const std::string ticket = ticketFrom(h, configuration, port);
    ASSERT_FALSE(ticket.empty());

    TestConnection* client = h.newClient();
    ASSERT_EQ(api()->SetParam(client->handle(), QUIC_PARAM_CONN_RESUMPTION_TICKET,
                              static_cast<uint32_t>(ticket.size()), ticket.data()),
              QUIC_STATUS_SUCCESS);
    const std::string early = patternBytes(900, 7);
    const std::string held = patternBytes(1500, 8);
    const std::string heldToo = patternBytes(300, 9);
    TestStream* stream = client->openStream();
    ASSERT_TRUE(QUIC_SUCCEEDED(stream->start()));
    ASSERT_TRUE(QUIC_SUCCEEDED(stream->send(early, QUIC_SEND_FLAG_ALLOW_0_RTT)));
    ASSERT_TRUE(QUIC_SUCCEEDED(stream->send(held)));
    ASSERT_TRUE(QUIC_SUCCEEDED(
        stream->send(heldToo, QUIC_SEND_FLAGS(QUIC_SEND_FLAG_ALLOW_0_RTT | QUIC_SEND_FLAG_FIN))));
    ASSERT_TRUE(QUIC_SUCCEEDED(client->start(configuration, "127.0.0.1", port)));

    ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN))
        << describe(h.log().of(stream));
    EXPECT_EQ(stream->received(), early + held + heldToo);
    TestConnection* server = h.waitServerConnection(1);
    ASSERT_NE(server, nullptr);
    TestStream* peer = server->waitPeerStream();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(server->waitCallbacksIdle());
    EXPECT_EQ(peer->received(), early + held + heldToo);
    const uint64_t serverConnected = h.log().first(server, QUIC_CONNECTION_EVENT_CONNECTED).seq;
    ASSERT_NE(serverConnected, 0u);
    bool sawEarly = false;
    for (const RecordedEvent& e : h.log().of(peer)) {
        if (e.type != QUIC_STREAM_EVENT_RECEIVE || e.bytes.empty()) continue;
        const uint64_t end = e.offset + e.bytes.size();
        if (e.flags & QUIC_RECEIVE_FLAG_0_RTT) {
            sawEarly = true;
            // Nothing past the allowed send came in 0-RTT.
            EXPECT_LE(end, early.size()) << describe(h.log().of(peer));
        }
        // Bytes past it arrive only once the server's handshake is complete.
        if (end > early.size()) {
            EXPECT_GT(e.seq, serverConnected) << describe(h.log().all());
        }
    }
    EXPECT_TRUE(sawEarly) << describe(h.log().of(peer));
}

// An attacker who captured a resumed client's first flight (ClientHello and
// 0-RTT stream data) sends it again once that connection is gone: the
// server resumes nothing early a second time, so no stream reaches the app.
TEST(ZeroRtt, ReplayedFirstFlightDeliversNoEarlyData)
{
    Harness h;
    ServerOptions options = echoServer(QUIC_SERVER_RESUME_AND_ZERORTT);
    // The replayed handshake never completes: the server's idle timeout ends
    // it, and that end is what the test waits for.
    options.settings.idleTimeoutMs(1000);
    const uint16_t port = h.startServer(options);
    HQUIC configuration = h.clientConfiguration();
    const std::string ticket = ticketFrom(h, configuration, port);
    ASSERT_FALSE(ticket.empty());

    LossyRelay relay(port, LossProfile{0.0, 0.0, 0.0, 1});
    TestConnection* client = h.newClient();
    ASSERT_EQ(api()->SetParam(client->handle(), QUIC_PARAM_CONN_RESUMPTION_TICKET,
                              static_cast<uint32_t>(ticket.size()), ticket.data()),
              QUIC_STATUS_SUCCESS);
    TestStream* stream = client->openStream();
    ASSERT_TRUE(QUIC_SUCCEEDED(stream->start()));
    ASSERT_TRUE(QUIC_SUCCEEDED(
        stream->send("vid_", QUIC_SEND_FLAGS(QUIC_SEND_FLAG_ALLOW_0_RTT | QUIC_SEND_FLAG_FIN))));
    ASSERT_TRUE(QUIC_SUCCEEDED(client->start(configuration, "127.0.0.1", relay.port())));
    ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN)) << describe(h.log().all());
    TestConnection* original = h.waitServerConnection(1);
    ASSERT_NE(original, nullptr);
    ASSERT_TRUE(original->waitCallbacksIdle());
    const RecordedEvent started = h.log().first(original, QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED);
    ASSERT_NE(started.flags & QUIC_STREAM_OPEN_FLAG_0_RTT, 0u) << describe(h.log().of(original));
    client->shutdown();
    // Gone from the server, so the replay is a new connection to it.
    ASSERT_TRUE(h.log().waitFor(original, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE));

    const std::vector<std::vector<uint8_t>> flight = relay.clientFirstFlight();
    ASSERT_FALSE(flight.empty());
    UniqueFd attacker(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(attacker.get(), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    for (const auto& datagram : flight) {
        ASSERT_EQ(::sendto(attacker.get(), datagram.data(), datagram.size(), 0,
                           reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(datagram.size()));
    }
    TestConnection* replayed = h.waitServerConnection(2);
    ASSERT_NE(replayed, nullptr) << describe(h.log().all());
    ASSERT_TRUE(h.log().waitFor(replayed, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE, 2 * kEventTimeout))
        << describe(h.log().of(replayed));
    ASSERT_TRUE(replayed->waitCallbacksIdle());
    EXPECT_FALSE(h.log().has(replayed, QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED))
        << describe(h.log().of(replayed));
    EXPECT_FALSE(h.log().has(replayed, QUIC_CONNECTION_EVENT_CONNECTED));
}

struct BadTicketCase {
    const char* name;
    std::string (*mangle)(const std::string& good);
};

void PrintTo(const BadTicketCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadTicket : public ::testing::TestWithParam<BadTicketCase> {};

// Whatever the app hands back is checked: anything but a whole ticket of
// ours is refused with INVALID_PARAMETER, and the connection still works
// (a full handshake) afterwards.
TEST_P(BadTicket, RefusedAndConnectionStillStarts)
{
    Harness h;
    const uint16_t port = h.startServer(echoServer(QUIC_SERVER_RESUME_AND_ZERORTT));
    HQUIC configuration = h.clientConfiguration();
    const std::string good = ticketFrom(h, configuration, port);
    ASSERT_GT(good.size(), 16u);
    const std::string bad = GetParam().mangle(good);

    TestConnection* client = h.newClient();
    EXPECT_EQ(api()->SetParam(client->handle(), QUIC_PARAM_CONN_RESUMPTION_TICKET,
                              static_cast<uint32_t>(bad.size()), bad.empty() ? nullptr : bad.data()),
              QUIC_STATUS_INVALID_PARAMETER);
    TestStream* stream = client->openStream();
    ASSERT_TRUE(QUIC_SUCCEEDED(stream->start()));
    ASSERT_TRUE(QUIC_SUCCEEDED(
        stream->send("hello", QUIC_SEND_FLAGS(QUIC_SEND_FLAG_ALLOW_0_RTT | QUIC_SEND_FLAG_FIN))));
    ASSERT_TRUE(QUIC_SUCCEEDED(client->start(configuration, "127.0.0.1", port)));
    ASSERT_TRUE(h.waitConnected(client)) << describe(h.log().all());
    EXPECT_FALSE(h.log().first(client, QUIC_CONNECTION_EVENT_CONNECTED).sessionResumed);
    ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN));
    EXPECT_EQ(stream->received(), "hello");
}

INSTANTIATE_TEST_SUITE_P(
    ZeroRtt, BadTicket,
    ::testing::Values(BadTicketCase{"Empty", [](const std::string&) { return std::string(); }},
                      BadTicketCase{"TruncatedByOne",
                                    [](const std::string& t) { return t.substr(0, t.size() - 1); }},
                      BadTicketCase{"HeaderOnly", [](const std::string& t) { return t.substr(0, 9); }},
                      BadTicketCase{"TrailingByte", [](const std::string& t) { return t + '\0'; }},
                      BadTicketCase{"OtherMagic",
                                    [](const std::string& t) {
                                        std::string m = t;
                                        m[0] ^= 0x20;
                                        return m;
                                    }},
                      BadTicketCase{"LaterVersion",
                                    [](const std::string& t) {
                                        std::string m = t;
                                        m[4] = 2;
                                        return m;
                                    }},
                      BadTicketCase{"SessionLengthPastEnd",
                                    [](const std::string& t) {
                                        std::string m = t;
                                        m[5] = '\x7f'; // the u32 session length now claims ~2 GB
                                        return m;
                                    }},
                      BadTicketCase{"ParamsNotDecodable",
                                    [](const std::string& t) {
                                        // Keep the framing; the parameters become one
                                        // (max_idle_timeout) whose length runs past the end.
                                        const size_t sessionLen =
                                            size_t(uint8_t(t[5])) << 24 | size_t(uint8_t(t[6])) << 16 |
                                            size_t(uint8_t(t[7])) << 8 | size_t(uint8_t(t[8]));
                                        return t.substr(0, 9 + sessionLen) +
                                               std::string("\x00\x02\x01\x05", 4);
                                    }},
                      BadTicketCase{"RawTlsBytes", [](const std::string& t) { return t.substr(9); }}),
    [](const ::testing::TestParamInfo<BadTicketCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace nalo::transport_test
