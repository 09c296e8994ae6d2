// DATAGRAM frames (RFC 9221) through the msquic API: what each side may send
// follows what the other announced, every DatagramSend ends in exactly one
// final DATAGRAM_SEND_STATE_CHANGED (on loss, on a wait past the age limit,
// on close), and what is refused is refused at the call.
#include "tests/support/quic/lossyRelay.h"
#include "tests/support/quic/quicHarness.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace nalo::transport_test {
using namespace nalo::testsupport;
namespace {

// Recovery and loss detection through the relay take probe timeouts.
constexpr std::chrono::seconds kLossyTimeout{30};
// The payload a 1200-byte packet (the smallest QUIC path) still carries in
// one datagram, with the longest header; every path allows at least this.
constexpr uint16_t kMinimumMaxSendLength = 1150;
// Our packets carry at most 1452 bytes of UDP payload.
constexpr size_t kLongerThanAnyPacket = 1453;

using StateLog = std::map<uintptr_t, std::vector<QUIC_DATAGRAM_SEND_STATE>>;

// Every DATAGRAM_SEND_STATE_CHANGED of a connection among events, by the
// send's tag.
StateLog sendStates(const std::vector<RecordedEvent>& events, const TestConnection* connection)
{
    StateLog out;
    for (const RecordedEvent& e : events) {
        if (e.owner == connection && e.type == QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED)
            out[reinterpret_cast<uintptr_t>(e.clientContext)].push_back(e.datagramSendState);
    }
    return out;
}

StateLog sendStates(const EventLog& log, const TestConnection* connection)
{
    return sendStates(log.of(connection), connection);
}

// Waits until that many sends of the connection reached a final state.
bool waitFinished(const EventLog& log, const TestConnection* connection, size_t sends,
                  std::chrono::milliseconds timeout = kEventTimeout)
{
    return log.waitUntil(
        [&](const std::vector<RecordedEvent>& events) {
            size_t n = 0;
            for (const auto& kv : sendStates(events, connection))
                n += size_t(std::count_if(kv.second.begin(), kv.second.end(),
                                          [](auto s) { return QUIC_DATAGRAM_SEND_STATE_IS_FINAL(s); }));
            return n >= sends;
        },
        timeout);
}

// The orders msquic's states come in: written, then acknowledged; or
// suspected lost, then acknowledged after all or given up; or canceled
// before it was ever written.
bool isValidSequence(const std::vector<QUIC_DATAGRAM_SEND_STATE>& s)
{
    using V = std::vector<QUIC_DATAGRAM_SEND_STATE>;
    static const std::vector<V> valid = {
        {QUIC_DATAGRAM_SEND_CANCELED},
        {QUIC_DATAGRAM_SEND_SENT, QUIC_DATAGRAM_SEND_ACKNOWLEDGED},
        {QUIC_DATAGRAM_SEND_SENT, QUIC_DATAGRAM_SEND_LOST_DISCARDED},
        {QUIC_DATAGRAM_SEND_SENT, QUIC_DATAGRAM_SEND_LOST_SUSPECT, QUIC_DATAGRAM_SEND_ACKNOWLEDGED_SPURIOUS},
        {QUIC_DATAGRAM_SEND_SENT, QUIC_DATAGRAM_SEND_LOST_SUSPECT, QUIC_DATAGRAM_SEND_LOST_DISCARDED},
    };
    return std::find(valid.begin(), valid.end(), s) != valid.end();
}

std::string sequenceText(const std::vector<QUIC_DATAGRAM_SEND_STATE>& s)
{
    std::string out;
    for (QUIC_DATAGRAM_SEND_STATE state : s) out += std::to_string(int(state)) + " ";
    return out;
}

std::string statesText(const StateLog& log)
{
    std::string out;
    for (const auto& [tag, s] : log) out += "  send " + std::to_string(tag) + ": " + sequenceText(s) + "\n";
    return out;
}

ConnectionBehaviour echoDatagrams()
{
    ConnectionBehaviour b;
    b.hook = [](TestConnection& connection, QUIC_CONNECTION_EVENT* event) {
        if (event->Type == QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED) {
            static std::atomic<uintptr_t> tag{1};
            const QUIC_BUFFER* b = event->DATAGRAM_RECEIVED.Buffer;
            connection.sendDatagram(std::string(reinterpret_cast<const char*>(b->Buffer), b->Length), tag++);
        }
        return QUIC_STATUS_SUCCESS;
    };
    return b;
}

BOOLEAN booleanParam(HQUIC handle, uint32_t param)
{
    BOOLEAN value = 0;
    uint32_t length = sizeof value;
    EXPECT_EQ(api()->GetParam(handle, param, &length, &value), QUIC_STATUS_SUCCESS);
    return value;
}

struct NegotiationCase {
    const char* name;
    bool clientReceives;
    bool serverReceives;
    bool clientByParam; // the client enables it with QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED
};

void PrintTo(const NegotiationCase& c, std::ostream* os)
{
    *os << c.name;
}

class DatagramNegotiation : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(DatagramNegotiation, EachSideMaySendWhatThePeerAnnouncedAndLearnsItBeforeConnected)
{
    const NegotiationCase& c = GetParam();
    Harness h;
    ServerOptions server;
    server.settings.datagramReceiveEnabled(c.serverReceives);
    h.startServer(server);
    ClientOptions options;
    if (!c.clientByParam) options.settings.datagramReceiveEnabled(c.clientReceives);
    TestConnection* client = h.newClient();
    if (c.clientByParam) {
        const BOOLEAN on = c.clientReceives;
        ASSERT_EQ(api()->SetParam(client->handle(), QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED, sizeof on, &on),
                  QUIC_STATUS_SUCCESS);
    }
    require(client->start(h.clientConfiguration(options), "127.0.0.1", h.serverPort()), "ConnectionStart");
    ASSERT_TRUE(h.waitConnected(client)) << describe(h.log().all());
    TestConnection* peer = h.waitServerConnection();
    ASSERT_NE(peer, nullptr);

    for (auto [side, peerReceives] : {std::pair<TestConnection*, bool>{client, c.serverReceives},
                                      std::pair<TestConnection*, bool>{peer, c.clientReceives}}) {
        const std::vector<uint32_t> types = h.log().typesOf(side);
        const auto state =
            std::find(types.begin(), types.end(), QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED);
        const auto connected = std::find(types.begin(), types.end(), QUIC_CONNECTION_EVENT_CONNECTED);
        if (peerReceives) {
            ASSERT_NE(state, types.end()) << describe(h.log().of(side));
            EXPECT_LT(state, connected) << "the datagram state comes before CONNECTED";
            const RecordedEvent e = h.log().first(side, QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED);
            EXPECT_TRUE(e.datagramSendEnabled);
            EXPECT_GE(e.datagramMaxSendLength, kMinimumMaxSendLength);
            EXPECT_LT(e.datagramMaxSendLength, kLongerThanAnyPacket);
        } else {
            // A peer without datagrams leaves the events as they always were.
            EXPECT_EQ(state, types.end()) << describe(h.log().of(side));
            EXPECT_EQ(side->sendDatagram("imu_", 1), QUIC_STATUS_INVALID_STATE);
        }
        EXPECT_EQ(booleanParam(side->handle(), QUIC_PARAM_CONN_DATAGRAM_SEND_ENABLED), peerReceives);
    }
    EXPECT_EQ(booleanParam(client->handle(), QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED), c.clientReceives);
    EXPECT_EQ(booleanParam(peer->handle(), QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED), c.serverReceives);
    // What a side announces is fixed once the handshake carries it; whether
    // it may send is the peer's to say.
    const BOOLEAN on = TRUE;
    EXPECT_EQ(api()->SetParam(client->handle(), QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED, sizeof on, &on),
              QUIC_STATUS_INVALID_STATE);
    EXPECT_EQ(api()->SetParam(client->handle(), QUIC_PARAM_CONN_DATAGRAM_SEND_ENABLED, sizeof on, &on),
              QUIC_STATUS_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(Transport, DatagramNegotiation,
                         ::testing::Values(NegotiationCase{"Neither", false, false, false},
                                           NegotiationCase{"ServerOnly", false, true, false},
                                           NegotiationCase{"ClientOnly", true, false, false},
                                           NegotiationCase{"Both", true, true, false},
                                           NegotiationCase{"ClientByParameter", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both ends take datagrams; the server echoes every one it receives. The
// client connects straight to it or through a relay.
class DatagramPair : public ::testing::Test {
protected:
    void connect() { connectThroughRelay(nullptr); }
    // blackholed: nothing from the client passes the relay until lifted.
    void connectThroughRelay(const LossProfile* profile, bool blackholed = false)
    {
        ServerOptions server;
        server.settings.datagramReceiveEnabled(true);
        server.behaviour = echoDatagrams();
        const uint16_t serverPort = h_.startServer(server);
        if (profile) relay_ = std::make_unique<LossyRelay>(serverPort, *profile);
        if (blackholed) relay_->dropFromClientAddress("127.0.0.1");
        ClientOptions options;
        options.settings.datagramReceiveEnabled(true);
        client_ = h_.connect(h_.clientConfiguration(options), relay_ ? relay_->port() : serverPort);
    }
    // The latest DATAGRAM_STATE_CHANGED's: path MTU discovery may raise it.
    uint16_t maxSendLength()
    {
        uint16_t latest = 0;
        for (const RecordedEvent& e : h_.log().of(client_)) {
            if (e.type == QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED) latest = e.datagramMaxSendLength;
        }
        return latest;
    }

    static constexpr LossProfile kClean{0.0, 0.0, 0.0, 1};
    Harness h_;
    std::unique_ptr<LossyRelay> relay_;
    TestConnection* client_ = nullptr;
};

TEST_F(DatagramPair, EchoArrivesWholeAndEverySendIsAcknowledged)
{
    connect();
    ASSERT_TRUE(h_.waitConnected(client_));
    constexpr size_t kSends = 20;
    std::set<std::string> sent;
    for (size_t i = 0; i < kSends; ++i) {
        const std::string payload = "imu_" + patternBytes(40 + i, uint32_t(i));
        sent.insert(payload);
        ASSERT_EQ(client_->sendDatagram(payload, i + 1), QUIC_STATUS_PENDING);
    }
    // The longest datagram the path takes goes too.
    const std::string longest = patternBytes(maxSendLength(), 99);
    sent.insert(longest);
    ASSERT_EQ(client_->sendDatagram(longest, kSends + 1), QUIC_STATUS_PENDING);

    ASSERT_TRUE(h_.log().waitUntil([&](const std::vector<RecordedEvent>&) {
        return client_->datagramsReceived().size() >= kSends + 1;
    })) << describe(h_.log().of(client_));
    const std::vector<std::string> echoed = client_->datagramsReceived();
    EXPECT_EQ(std::set<std::string>(echoed.begin(), echoed.end()), sent);
    ASSERT_TRUE(waitFinished(h_.log(), client_, kSends + 1));
    for (const auto& [tag, states] : sendStates(h_.log(), client_)) {
        EXPECT_EQ(states, (std::vector<QUIC_DATAGRAM_SEND_STATE>{QUIC_DATAGRAM_SEND_SENT,
                                                                 QUIC_DATAGRAM_SEND_ACKNOWLEDGED}))
            << "send " << tag;
    }
}

TEST_F(DatagramPair, RefusesWhatCanNeverLeave)
{
    connect();
    ASSERT_TRUE(h_.waitConnected(client_));
    ASSERT_GE(maxSendLength(), kMinimumMaxSendLength);
    // Longer than any packet we send (path MTU discovery can raise the
    // limit at any moment, up to that size).
    EXPECT_EQ(client_->sendDatagram(std::string(kLongerThanAnyPacket, 'x'), 1),
              QUIC_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(api()->DatagramSend(client_->handle(), nullptr, 1, QUIC_SEND_FLAG_NONE, nullptr),
              QUIC_STATUS_INVALID_PARAMETER);
    QUIC_BUFFER hollow{4, nullptr};
    EXPECT_EQ(api()->DatagramSend(client_->handle(), &hollow, 1, QUIC_SEND_FLAG_NONE, nullptr),
              QUIC_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(api()->DatagramSend(nullptr, nullptr, 0, QUIC_SEND_FLAG_NONE, nullptr),
              QUIC_STATUS_INVALID_PARAMETER);
    // Refused sends raise no events.
    EXPECT_TRUE(sendStates(h_.log(), client_).empty());
    client_->shutdown();
    ASSERT_TRUE(h_.log().waitFor(client_, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE));
    EXPECT_EQ(client_->sendDatagram("late", 2), QUIC_STATUS_INVALID_STATE);
}

TEST_F(DatagramPair, SendsWaitingPastTheirAgeAreCanceledNeverSent)
{
    // Nothing reaches the server until the relay lets it: the handshake
    // cannot complete, so the datagrams queued meanwhile cannot leave.
    connectThroughRelay(&kClean, true);
    constexpr size_t kSends = 5;
    for (size_t i = 0; i < kSends; ++i) ASSERT_EQ(client_->sendDatagram("early", i + 1), QUIC_STATUS_PENDING);
    ASSERT_TRUE(waitFinished(h_.log(), client_, kSends)) << describe(h_.log().of(client_));
    for (const auto& [tag, states] : sendStates(h_.log(), client_))
        EXPECT_EQ(states, std::vector<QUIC_DATAGRAM_SEND_STATE>{QUIC_DATAGRAM_SEND_CANCELED})
            << "send " << tag;
    EXPECT_FALSE(h_.log().has(client_, QUIC_CONNECTION_EVENT_CONNECTED));

    // Once the path carries packets the connection and its datagrams work.
    relay_->dropFromClientAddress("");
    ASSERT_TRUE(h_.log().waitFor(client_, QUIC_CONNECTION_EVENT_CONNECTED, kLossyTimeout));
    ASSERT_EQ(client_->sendDatagram("later", 100), QUIC_STATUS_PENDING);
    ASSERT_TRUE(waitFinished(h_.log(), client_, kSends + 1));
    EXPECT_EQ(
        sendStates(h_.log(), client_)[100],
        (std::vector<QUIC_DATAGRAM_SEND_STATE>{QUIC_DATAGRAM_SEND_SENT, QUIC_DATAGRAM_SEND_ACKNOWLEDGED}));
}

TEST_F(DatagramPair, EverySendEndsOnceBeforeShutdownComplete)
{
    connectThroughRelay(&kClean);
    ASSERT_TRUE(h_.waitConnected(client_));
    // Sent into a black hole: on the wire, never acknowledged.
    relay_->dropFromClientAddress("127.0.0.1");
    constexpr size_t kSends = 8;
    for (size_t i = 0; i < kSends; ++i) ASSERT_EQ(client_->sendDatagram("lost", i + 1), QUIC_STATUS_PENDING);
    ASSERT_TRUE(h_.log().waitUntil([&](const std::vector<RecordedEvent>& events) {
        return sendStates(events, client_).size() == kSends;
    }));
    client_->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT);
    ASSERT_TRUE(h_.log().waitFor(client_, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE));
    const std::vector<RecordedEvent> events = h_.log().of(client_);
    size_t finals = 0;
    for (const RecordedEvent& e : events) {
        if (e.type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE) break;
        if (e.type == QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED &&
            QUIC_DATAGRAM_SEND_STATE_IS_FINAL(e.datagramSendState))
            ++finals;
    }
    EXPECT_EQ(finals, kSends) << describe(events);
    EXPECT_EQ(events.back().type, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE);
    for (const auto& [tag, states] : sendStates(h_.log(), client_))
        EXPECT_TRUE(isValidSequence(states)) << "send " << tag << ": " << sequenceText(states);
}

TEST_F(DatagramPair, LossEndsEachSendOnceAndOnlyAcknowledgedOnesClaimArrival)
{
    const LossProfile lossy{0.3, 0.05, 0.02, 7};
    connectThroughRelay(&lossy);
    ASSERT_TRUE(h_.log().waitFor(client_, QUIC_CONNECTION_EVENT_CONNECTED, kLossyTimeout));
    TestConnection* peer = h_.waitServerConnection(0, kLossyTimeout);
    ASSERT_NE(peer, nullptr);
    // Rounds of datagrams one packet each, the next round once the last has
    // ended, so loss (not the age limit) decides most of their fates.
    constexpr size_t kRounds = 8, kPerRound = 10;
    std::map<uintptr_t, std::string> payloads;
    for (size_t round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < kPerRound; ++i) {
            const uintptr_t tag = round * kPerRound + i + 1;
            payloads[tag] = patternBytes(1000, uint32_t(tag));
            ASSERT_EQ(client_->sendDatagram(payloads[tag], tag), QUIC_STATUS_PENDING);
        }
        ASSERT_TRUE(waitFinished(h_.log(), client_, (round + 1) * kPerRound, kLossyTimeout))
            << statesText(sendStates(h_.log(), client_));
    }
    const StateLog states = sendStates(h_.log(), client_);
    ASSERT_EQ(states.size(), kRounds * kPerRound);
    size_t suspected = 0;
    std::set<std::string> acknowledged;
    for (const auto& [tag, s] : states) {
        EXPECT_TRUE(isValidSequence(s)) << "send " << tag << ": " << sequenceText(s);
        suspected += std::count(s.begin(), s.end(), QUIC_DATAGRAM_SEND_LOST_SUSPECT);
        if (s.back() == QUIC_DATAGRAM_SEND_ACKNOWLEDGED ||
            s.back() == QUIC_DATAGRAM_SEND_ACKNOWLEDGED_SPURIOUS)
            acknowledged.insert(payloads.at(tag));
    }
    EXPECT_GT(suspected, 0u);
    EXPECT_GT(relay_->stats().dropped, 0u);
    // What the server got: each payload at most once (the relay duplicates
    // packets, QUIC drops the copies), nothing that was not sent, and every
    // acknowledged one.
    const std::vector<std::string> got = peer->datagramsReceived();
    const std::set<std::string> unique(got.begin(), got.end());
    EXPECT_EQ(unique.size(), got.size());
    for (const std::string& p : unique) {
        EXPECT_TRUE(
            std::any_of(payloads.begin(), payloads.end(), [&](const auto& kv) { return kv.second == p; }));
    }
    for (const std::string& p : acknowledged) EXPECT_EQ(unique.count(p), 1u);
    EXPECT_LT(got.size(), payloads.size());
}

} // namespace
} // namespace nalo::transport_test
