// The sample media server over the real QUIC transport on loopback, driven
// by a small client written against the same msquic API: role by ALPN,
// resumption ticket, channel echo without the announcement, per-send echo,
// FIN answered with FIN, byte counts, the payload observer, clean stop with
// clients connected.
#include "mediaServer.h"
#include "tools/common/quicHandle.h"

#include <msquic.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using nalo::tools::MediaServer;
using nalo::tools::MediaServerOptions;
using nalo::tools::QuicHandle;

constexpr auto kWait = std::chrono::seconds(10); // bound for every wait on the peer

// One client connection plus one bidirectional stream, recording what it sees.
class TestClient {
public:
    // datagrams: the client takes DATAGRAM frames (announces it).
    TestClient(const std::string& caFile, const std::string& role, bool datagrams = false)
    {
        EXPECT_FALSE(
            QUIC_FAILED(MsQuicOpenVersion(QUIC_API_VERSION_2, reinterpret_cast<const void**>(&api_))));
        const QUIC_REGISTRATION_CONFIG reg{"media-server-test", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
        // Each owner is given the API's matching close call before its handle is opened into it.
        registration_ = QuicHandle(api_->RegistrationClose);
        configuration_ = QuicHandle(api_->ConfigurationClose);
        connection_ = QuicHandle(api_->ConnectionClose);
        EXPECT_FALSE(QUIC_FAILED(api_->RegistrationOpen(&reg, registration_.out())));
        // The role is offered last, so when a test sees it negotiated, the server has chosen it by
        // name and not taken the first entry.
        alpnTexts_ = {"h3-29", "hq-29", "h3", "h2", role};
        // The buffers point into the strings of alpnTexts_, so that vector must be complete before
        // this loop and stay unchanged after it.
        for (std::string& t : alpnTexts_)
            alpns_.push_back(
                QUIC_BUFFER{static_cast<uint32_t>(t.size()), reinterpret_cast<uint8_t*>(t.data())});
        QUIC_SETTINGS settings;
        std::memset(&settings, 0, sizeof settings);
        settings.PeerBidiStreamCount = 100;
        settings.IsSet.PeerBidiStreamCount = 1;
        settings.DatagramReceiveEnabled = datagrams ? 1 : 0;
        // Settings count only where their IsSet bit is on. The bit is set for both values, so
        // datagrams == false turns receiving off explicitly instead of leaving it to the default.
        settings.IsSet.DatagramReceiveEnabled = 1;
        // The 5 is the length of alpns_ and has to change along with the list above.
        EXPECT_FALSE(QUIC_FAILED(api_->ConfigurationOpen(registration_.get(), alpns_.data(), 5, &settings,
                                                         sizeof settings, nullptr, configuration_.out())));
        QUIC_CREDENTIAL_CONFIG cred;
        std::memset(&cred, 0, sizeof cred);
        cred.Type = QUIC_CREDENTIAL_TYPE_NONE;
        // The client shows no certificate of its own but checks the server's against caFile, so a
        // server whose certificate does not chain to that file fails the handshake.
        cred.Flags = QUIC_CREDENTIAL_FLAG_CLIENT | QUIC_CREDENTIAL_FLAG_SET_CA_CERTIFICATE_FILE;
        cred.CaCertificateFile = caFile.c_str();
        EXPECT_FALSE(QUIC_FAILED(api_->ConfigurationLoadCredential(configuration_.get(), &cred)));
    }

    ~TestClient()
    {
        if (connection_) {
            api_->ConnectionShutdown(connection_.get(), QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
            // The lock ends with this block. It must not be held during the resets below, because
            // closing the connection may wait for a callback that needs mutex_.
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait_for(lock, kWait, [this] { return shutdownComplete_; });
        }
        // Every handle goes before the API table does.
        connection_.reset();
        configuration_.reset();
        // The registration goes after the connection, since RegistrationClose waits for the
        // connections opened under it.
        registration_.reset();
        if (api_ != nullptr) MsQuicClose(api_);
    }

    // Waits for the ticket as well as the handshake, because the server sends it only afterwards;
    // a caller can use ticket() as soon as this returns true.
    bool connect(uint16_t port)
    {
        if (QUIC_FAILED(api_->ConnectionOpen(registration_.get(), &TestClient::onConnection, this,
                                             connection_.out())))
            return false;
        if (QUIC_FAILED(api_->ConnectionStart(connection_.get(), configuration_.get(),
                                              QUIC_ADDRESS_FAMILY_INET, "127.0.0.1", port)))
            return false;
        std::unique_lock<std::mutex> lock(mutex_);
        // A shutdown also ends the wait, so a refused handshake fails at once instead of after ten
        // seconds. The two flags are therefore tested again after it.
        return cv_.wait_for(lock, kWait, [this] { return (connected_ && ticket_) || shutdownComplete_; }) &&
               connected_ && ticket_;
    }

    // A connection resuming on ticket whose first flight carries a new
    // stream with the pieces (each send allowed in 0-RTT); true once connected.
    bool resumeWithStream(uint16_t port, const std::string& ticket, const std::vector<std::string>& pieces)
    {
        if (QUIC_FAILED(api_->ConnectionOpen(registration_.get(), &TestClient::onConnection, this,
                                             connection_.out())))
            return false;
        // Has to precede ConnectionStart, which builds the first flight from the ticket.
        if (QUIC_FAILED(api_->SetParam(connection_.get(), QUIC_PARAM_CONN_RESUMPTION_TICKET,
                                       static_cast<uint32_t>(ticket.size()), ticket.data())))
            return false;
        // Queued before the start so that the bytes are ready when the first flight is built. The
        // flag permits 0-RTT but does not force it.
        if (!sendOnNewStream(pieces, QUIC_SEND_FLAG_ALLOW_0_RTT)) return false;
        if (QUIC_FAILED(api_->ConnectionStart(connection_.get(), configuration_.get(),
                                              QUIC_ADDRESS_FAMILY_INET, "127.0.0.1", port)))
            return false;
        std::unique_lock<std::mutex> lock(mutex_);
        // True means connected, whether or not the server accepted the ticket; resumed() tells the
        // two apart.
        return cv_.wait_for(lock, kWait, [this] { return connected_ || shutdownComplete_; }) && connected_;
    }

    // Opens a stream and sends each piece as its own send; FIN on the last.
    bool sendOnNewStream(const std::vector<std::string>& pieces,
                         QUIC_SEND_FLAGS extraFlags = QUIC_SEND_FLAG_NONE)
    {
        // received_, peerFin_ and streamDone_ are not reset here, so a second stream on the same
        // client would mix with the first one's results. The tests use a new client for each
        // stream.
        if (QUIC_FAILED(api_->StreamOpen(connection_.get(), QUIC_STREAM_OPEN_FLAG_NONE, &TestClient::onStream,
                                         this, &stream_)))
            return false;
        if (QUIC_FAILED(api_->StreamStart(stream_, QUIC_STREAM_START_FLAG_NONE))) return false;
        // An empty vector sends nothing, not even a FIN, and the server would have no end to
        // answer. A stream with only a FIN takes one empty piece, as in {""}.
        for (size_t i = 0; i < pieces.size(); ++i) {
            auto block = std::make_unique<Block>();
            block->bytes = pieces[i];
            block->buffer = QUIC_BUFFER{static_cast<uint32_t>(block->bytes.size()),
                                        reinterpret_cast<uint8_t*>(block->bytes.data())};
            // For {"vid_", "early frame"} the first send carries just extraFlags and the second
            // adds FIN, so the stream ends with its last piece.
            const QUIC_SEND_FLAGS flags = QUIC_SEND_FLAGS(
                extraFlags | (i + 1 == pieces.size() ? QUIC_SEND_FLAG_FIN : QUIC_SEND_FLAG_NONE));
            if (QUIC_FAILED(api_->StreamSend(stream_, &block->buffer, 1, flags, block.get()))) return false;
            // release() only forgets the pointer, so it does no harm if SEND_COMPLETE has already
            // deleted the block on another thread. After a refused send the unique_ptr frees it
            // instead.
            block.release();
        }
        return true;
    }

    // DatagramSend of a private copy (freed at the send's final state).
    QUIC_STATUS sendDatagram(const std::string& bytes)
    {
        auto block = std::make_unique<Block>();
        block->bytes = bytes;
        block->buffer = QUIC_BUFFER{static_cast<uint32_t>(block->bytes.size()),
                                    reinterpret_cast<uint8_t*>(block->bytes.data())};
        const QUIC_STATUS status =
            api_->DatagramSend(connection_.get(), &block->buffer, 1, QUIC_SEND_FLAG_NONE, block.get());
        // QUIC_STATUS_PENDING, the usual answer for an accepted datagram, counts as success here,
        // and onConnection() then frees the block. A refusal such as QUIC_STATUS_INVALID_STATE
        // leaves it to the unique_ptr.
        if (QUIC_SUCCEEDED(status)) block.release();
        return status;
    }

    // Waits until n datagrams arrived; out gets them all.
    bool waitDatagrams(size_t n, std::vector<std::string>& out)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool ok = cv_.wait_for(lock, kWait, [&] { return datagrams_.size() >= n; });
        // Filled on a timeout too, with whatever has arrived, and it may hold more than n entries.
        out = datagrams_;
        return ok;
    }

    // Tells whether the peer announced that it takes datagrams, so it is meaningful only once
    // connect() has returned true.
    bool datagramSendEnabled()
    {
        BOOLEAN on = FALSE;
        uint32_t length = sizeof on;
        EXPECT_EQ(api_->GetParam(connection_.get(), QUIC_PARAM_CONN_DATAGRAM_SEND_ENABLED, &length, &on),
                  QUIC_STATUS_SUCCESS);
        return on != FALSE;
    }

    // Waits for the server's FIN on the stream; returns everything echoed.
    bool waitEcho(std::string& echoed)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // An aborted stream ends the wait through streamDone_, and the last test then makes the
        // result false. On success received_ is complete, because the FIN is reported after all
        // the data.
        const bool ok = cv_.wait_for(lock, kWait, [this] { return peerFin_ || streamDone_; }) && peerFin_;
        echoed = received_;
        return ok;
    }

    // Returns the latest ticket, as each new one replaces the one before; empty if none has come.
    std::string ticket()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ticketBytes_;
    }

    bool resumed()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return resumed_;
    }

    std::string negotiatedAlpn()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return alpn_;
    }

    // Drops the connection without telling the server, as a crashed client would.
    void vanish() { api_->ConnectionShutdown(connection_.get(), QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT, 0); }

    bool waitShutdownComplete()
    {
        // Also works after vanish(): a silent shutdown still completes on the client's side,
        // without any answer from the server.
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kWait, [this] { return shutdownComplete_; });
    }

private:
    // One send's bytes and the buffer that points into them. It lives on the heap until the
    // callback reporting the end of that send deletes it.
    struct Block {
        QUIC_BUFFER buffer{};
        std::string bytes;
    };

    static QUIC_STATUS QUIC_API onConnection(HQUIC, void* ctx, QUIC_CONNECTION_EVENT* e)
    {
        auto* self = static_cast<TestClient*>(ctx);
        // Held for the whole callback, together with the notify at the end, so a waiter sees each
        // event's changes as one step. A test thread must therefore not hold mutex_ around an API
        // call that waits for callbacks.
        std::lock_guard<std::mutex> lock(self->mutex_);
        switch (e->Type) {
        case QUIC_CONNECTION_EVENT_CONNECTED:
            self->connected_ = true;
            self->resumed_ = e->CONNECTED.SessionResumed != 0;
            self->alpn_.assign(reinterpret_cast<const char*>(e->CONNECTED.NegotiatedAlpn),
                               e->CONNECTED.NegotiatedAlpnLength);
            break;
        case QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED:
            self->ticket_ = true;
            // Copied because the event's pointers are valid only during the callback.
            self->ticketBytes_.assign(
                reinterpret_cast<const char*>(e->RESUMPTION_TICKET_RECEIVED.ResumptionTicket),
                e->RESUMPTION_TICKET_RECEIVED.ResumptionTicketLength);
            break;
        case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED:
            self->api_->StreamClose(e->PEER_STREAM_STARTED.Stream); // the server never starts streams
            break;
        case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE: self->shutdownComplete_ = true; break;
        case QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED: {
            const QUIC_BUFFER* b = e->DATAGRAM_RECEIVED.Buffer;
            self->datagrams_.emplace_back(reinterpret_cast<const char*>(b->Buffer), b->Length);
            break;
        }
        case QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED:
            // One datagram reports several states, such as sent and then acknowledged. Deleting at
            // an earlier one would leave the later events with a dangling context.
            if (QUIC_DATAGRAM_SEND_STATE_IS_FINAL(e->DATAGRAM_SEND_STATE_CHANGED.State))
                delete static_cast<Block*>(e->DATAGRAM_SEND_STATE_CHANGED.ClientContext);
            break;
        default: break;
        }
        self->cv_.notify_all();
        return QUIC_STATUS_SUCCESS;
    }

    static QUIC_STATUS QUIC_API onStream(HQUIC stream, void* ctx, QUIC_STREAM_EVENT* e)
    {
        auto* self = static_cast<TestClient*>(ctx);
        // The same mutex as in onConnection(), so one condition variable serves the waits on
        // stream and connection state alike.
        std::lock_guard<std::mutex> lock(self->mutex_);
        switch (e->Type) {
        case QUIC_STREAM_EVENT_RECEIVE:
            for (uint32_t i = 0; i < e->RECEIVE.BufferCount; ++i)
                self->received_.append(reinterpret_cast<const char*>(e->RECEIVE.Buffers[i].Buffer),
                                       e->RECEIVE.Buffers[i].Length);
            break;
        case QUIC_STREAM_EVENT_SEND_COMPLETE:
            // Canceled sends are reported here too, so the blocks of a connection that is cut off
            // are freed as well.
            delete static_cast<Block*>(e->SEND_COMPLETE.ClientContext);
            break;
        case QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN: self->peerFin_ = true; break;
        case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE:
            self->streamDone_ = true;
            // With AppCloseInProgress set a StreamClose is already under way, and a second one
            // would close the handle twice. Once closed, stream_ must not be used any more.
            if (!e->SHUTDOWN_COMPLETE.AppCloseInProgress) self->api_->StreamClose(stream);
            break;
        default: break;
        }
        self->cv_.notify_all();
        return QUIC_STATUS_SUCCESS;
    }

    const QUIC_API_TABLE* api_ = nullptr;
    QuicHandle registration_, configuration_, connection_;
    HQUIC stream_ = nullptr; // closed by its own SHUTDOWN_COMPLETE
    std::vector<std::string> alpnTexts_;
    std::vector<QUIC_BUFFER> alpns_;
    std::mutex mutex_;
    std::condition_variable cv_;
    // connected_, ticket_ and shutdownComplete_ are set and never cleared, so an event that comes
    // before its wait is not missed. It also ties a client to one connection: on a second
    // connect() the old flags would end the wait at once.
    bool connected_ = false, ticket_ = false, shutdownComplete_ = false, resumed_ = false;
    bool peerFin_ = false, streamDone_ = false;
    std::string alpn_, received_, ticketBytes_;
    std::vector<std::string> datagrams_;
};

// Runs each test against a server object of its own with default options, started before the test
// body. Tests that need other options build their own MediaServer instead of using this fixture.
class MediaServerEcho : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(server_.start(&error)) << error;
        ASSERT_NE(server_.port(), 0);
    }
    uint64_t statIn(const std::string& channel) const
    {
        // In and out are seen from the server. An unknown channel gives 0, the same as one that
        // carried nothing.
        for (const auto& s : server_.stats())
            if (s.channel == channel) return s.bytesIn;
        return 0;
    }
    uint64_t statOut(const std::string& channel) const
    {
        for (const auto& s : server_.stats())
            if (s.channel == channel) return s.bytesOut;
        return 0;
    }
    MediaServer server_;
};

TEST_F(MediaServerEcho, EveryRoleConnectsAndGetsATicket)
{
    for (const char* role : {"player", "kinect", "cg"}) {
        TestClient client(server_.caFile(), role);
        // connect() is true only once a ticket has come, so this one check covers the handshake
        // and the ticket.
        ASSERT_TRUE(client.connect(server_.port())) << role;
        EXPECT_EQ(client.negotiatedAlpn(), role);
    }
}

TEST_F(MediaServerEcho, ChannelPayloadIsEchoedWithoutAnnouncementThenFin)
{
    TestClient client(server_.caFile(), "player");
    ASSERT_TRUE(client.connect(server_.port()));
    std::string big(200000, '\0');
    // The pattern runs through all 256 byte values before it repeats, as 7 is odd, so a lost or
    // shifted run shows up in the comparison unless its length is a multiple of 256.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    // The announcement split across sends must still be recognised.
    ASSERT_TRUE(client.sendOnNewStream({"vi", "d_", "hello ", big}));
    std::string echoed;
    ASSERT_TRUE(client.waitEcho(echoed));
    EXPECT_EQ(echoed, "hello " + big);
    // "hello " is 6 bytes, which makes 200006 each way. The four bytes of "vid_" are neither
    // echoed nor counted on a stream.
    EXPECT_EQ(statIn("vid_"), 6 + big.size());
    EXPECT_EQ(statOut("vid_"), 6 + big.size());
}

// A client resuming on its ticket announces its channel in 0-RTT: the
// server opens the channel before its handshake completes (its log says so,
// in order) and echoes the frame that came with the announcement.
TEST(MediaServerZeroRtt, ChannelAnnouncedInFirstFlightIsEchoed)
{
    MediaServerOptions options;
    options.verbose = true;
    MediaServer server(options);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    std::string ticket;
    {
        // Exists only to fetch a ticket. It is gone before the capture of stderr starts, so the
        // search below is not answered by this connection's own "connected" line.
        TestClient first(server.caFile(), "player");
        ASSERT_TRUE(first.connect(server.port()));
        ticket = first.ticket();
    }
    ASSERT_FALSE(ticket.empty());
    ::testing::internal::CaptureStderr();
    std::string echoed;
    bool resumed = false;
    {
        TestClient client(server.caFile(), "player");
        const bool connected = client.resumeWithStream(server.port(), ticket, {"vid_", "early frame"});
        const bool gotEcho = connected && client.waitEcho(echoed);
        // Read while the client still exists, and before the early exit, for the check after the
        // block.
        resumed = client.resumed();
        if (!gotEcho) {
            // The capture has to be ended on this path as well, since FAIL() returns before the
            // call below.
            const std::string log = ::testing::internal::GetCapturedStderr();
            FAIL() << "no echo on the resumed connection; server log:\n" << log;
        }
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(resumed);
    EXPECT_EQ(echoed, "early frame");
    // find() gives the first occurrence of each text, so the smaller offset is the earlier log
    // line. The channel opening ahead of the handshake's end is what shows that the announcement
    // travelled in 0-RTT.
    const size_t opened = log.find("channel vid_ opened");
    const size_t connected = log.find(": connected");
    ASSERT_NE(opened, std::string::npos) << log;
    ASSERT_NE(connected, std::string::npos) << log;
    EXPECT_LT(opened, connected) << log;
}

// Without the option the server announces no datagram support: a client
// that takes datagrams itself still may not send any.
TEST_F(MediaServerEcho, TakesNoDatagramsUnlessAsked)
{
    // The client does take datagrams here, so what keeps it from sending is the server's missing
    // announcement alone.
    TestClient client(server_.caFile(), "kinect", true);
    ASSERT_TRUE(client.connect(server_.port()));
    EXPECT_FALSE(client.datagramSendEnabled());
    EXPECT_EQ(client.sendDatagram("imu_sample"), QUIC_STATUS_INVALID_STATE);
}

// With it each datagram comes straight back whole, counted for the channel
// its first four bytes name (or as a datagram), and the observer sees what
// follows the name.
TEST(MediaServerDatagrams, EchoesEachDatagramWholeAndCountsItsChannel)
{
    // The observer captures both by reference and runs on the server's side while the test thread
    // reads, hence the mutex. They are declared before the server so that they are destroyed after
    // it.
    std::mutex seenMutex;
    std::vector<std::pair<std::string, std::string>> seen;
    MediaServerOptions options;
    options.echoDatagrams = true;
    options.onPayload = [&](uint64_t, const std::string& channel, const uint8_t* data, size_t length) {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.emplace_back(channel, std::string(reinterpret_cast<const char*>(data), length));
    };
    MediaServer server(options);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    TestClient client(server.caFile(), "kinect", true);
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.datagramSendEnabled());
    // A channel name with 48 bytes behind it, a text whose first four bytes "unna" name no
    // channel, and a name with nothing behind it.
    const std::vector<std::string> sent = {"imu_" + std::string(48, '\x01'), "unnamed", "dpth"};
    for (const std::string& d : sent) ASSERT_EQ(client.sendDatagram(d), QUIC_STATUS_PENDING);
    std::vector<std::string> echoed;
    ASSERT_TRUE(client.waitDatagrams(sent.size(), echoed));
    // Compared as multisets because datagrams may arrive in any order, while a duplicate or a loss
    // still has to show.
    EXPECT_EQ(std::multiset<std::string>(echoed.begin(), echoed.end()),
              std::multiset<std::string>(sent.begin(), sent.end()));
    std::map<std::string, std::pair<uint64_t, uint64_t>> counts;
    for (const auto& s : server.stats()) counts[s.channel] = {s.bytesIn, s.bytesOut};
    // Unlike on streams the name counts too: 4 + 48 = 52 for "imu_" and 4 for the bare "dpth". A
    // channel missing from stats() reads as 0 through operator[] and fails the check.
    EXPECT_EQ(counts["imu_"].first, 52u);
    EXPECT_EQ(counts["datagram"].first, 7u);
    EXPECT_EQ(counts["dpth"].first, 4u);
    std::lock_guard<std::mutex> lock(seenMutex);
    using Seen = std::multiset<std::pair<std::string, std::string>>;
    // The observer gets the bytes after the name, so "dpth" still has to produce one call, with
    // length 0. The unnamed datagram is passed on whole.
    const Seen expected = {{"imu_", std::string(48, '\x01')}, {"datagram", "unnamed"}, {"dpth", ""}};
    EXPECT_EQ(Seen(seen.begin(), seen.end()), expected);
}

TEST_F(MediaServerEcho, UnannouncedStreamIsEchoedWhole)
{
    // A FIN with no bytes, a stream that ends before it could hold a four-byte name, and one whose
    // first four bytes look like a name but are none.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"ab", "ab"}, {"xyz_payload", "xyz_payload"}};
    for (const auto& c : cases) {
        TestClient perSend(server_.caFile(), "cg");
        ASSERT_TRUE(perSend.connect(server_.port()));
        ASSERT_TRUE(perSend.sendOnNewStream({c.first}));
        std::string echoed;
        ASSERT_TRUE(perSend.waitEcho(echoed)) << c.first;
        EXPECT_EQ(echoed, c.second);
    }
    // 0 + 2 + 11 = 13: the three connections add up under one name, and the counts outlast the
    // connections.
    EXPECT_EQ(statIn("per-send"), 13u);
}

TEST_F(MediaServerEcho, ImuSamplesComeBackAndStopClosesLiveConnections)
{
    auto client = std::make_unique<TestClient>(server_.caFile(), "kinect");
    ASSERT_TRUE(client->connect(server_.port()));
    ASSERT_TRUE(client->sendOnNewStream({"imu_", std::string(64, 's')}));
    std::string echoed;
    ASSERT_TRUE(client->waitEcho(echoed));
    EXPECT_EQ(echoed, std::string(64, 's'));
    EXPECT_EQ(server_.connectionCount(), 1u);
    // The client has not begun a shutdown itself, so the completion awaited next has to be brought
    // about from the server's end.
    server_.stop(); // with the client still connected
    EXPECT_TRUE(client->waitShutdownComplete());
    EXPECT_EQ(server_.connectionCount(), 0u);
}

// A payload observer installed by the hosting program sees each stream's
// bytes after the announcement, in order, under the channel's name (or
// "per-send") and its connection, and has seen them by the time their echo
// is back at the client.
TEST(MediaServerObserver, SeesEachStreamsPayloadBeforeItsEcho)
{
    std::mutex mutex;
    // Appending under this key joins the calls in the order they come, so pieces delivered out of
    // order would change the resulting string.
    std::map<std::pair<uint64_t, std::string>, std::string> seen; // (connection, channel) -> bytes
    MediaServerOptions options;
    options.onPayload = [&](uint64_t connection, const std::string& channel, const uint8_t* data,
                            size_t length) {
        std::lock_guard<std::mutex> lock(mutex);
        seen[{connection, channel}].append(reinterpret_cast<const char*>(data), length);
    };
    MediaServer server(options);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;

    struct Case {
        const char* role;
        std::vector<std::string> pieces;
        std::string channel, payload;
    };
    const std::string samples(64 * 300, 's');
    // A name split over two sends with 64 * 300 = 19200 bytes behind it, a name and payload in one
    // send, and two sends that join to "abcd", which is no channel name and so counts as payload.
    const std::vector<Case> cases = {
        {"kinect", {"im", "u_", samples.substr(0, 100), samples.substr(100)}, "imu_", samples},
        {"player", {"vid_frame"}, "vid_", "frame"},
        {"cg", {"ab", "cd"}, "per-send", "abcd"},
    };
    std::set<uint64_t> connections;
    for (const Case& c : cases) {
        TestClient client(server.caFile(), c.role);
        ASSERT_TRUE(client.connect(server.port())) << c.channel;
        ASSERT_TRUE(client.sendOnNewStream(c.pieces)) << c.channel;
        std::string echoed;
        ASSERT_TRUE(client.waitEcho(echoed)) << c.channel;
        EXPECT_EQ(echoed, c.payload);
        // Checked without any further wait: if the echo could overtake the observer, bytes might
        // still be missing here.
        std::lock_guard<std::mutex> lock(mutex);
        // seen also holds the earlier clients' entries. Each case has a channel of its own, so
        // exactly one entry must match; two would mean that a stream was split over connection
        // ids.
        size_t found = 0;
        for (const auto& [key, bytes] : seen) {
            if (key.second != c.channel) continue;
            ++found;
            connections.insert(key.first);
            EXPECT_EQ(bytes, c.payload) << c.channel;
        }
        EXPECT_EQ(found, 1u) << c.channel;
    }
    EXPECT_EQ(connections.size(), cases.size()); // each client under its own connection id
}

// A client that disappears with echo in flight: the server's idle timeout
// ends the connection, and every echo block goes with it (the sanitizer
// build checks nothing leaks).
TEST(MediaServerVanishedPeer, ConnectionEndsByIdleTimeoutAndIsForgotten)
{
    MediaServerOptions options;
    // One second, well inside the ten that the loop at the end allows for the connection to go
    // away.
    options.idleTimeoutMs = 1000;
    MediaServer server(options);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    {
        TestClient client(server.caFile(), "player");
        ASSERT_TRUE(client.connect(server.port()));
        // Large enough that the server is likely still echoing when the client vanishes.
        ASSERT_TRUE(client.sendOnNewStream({"vid_", std::string(2'000'000, 'x')}));
        const auto start = std::chrono::steady_clock::now();
        // Waits until the server has counted something for a channel, so that the client does not
        // vanish before its stream got there.
        while (server.stats().empty() && std::chrono::steady_clock::now() - start < kWait)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        client.vanish();
        EXPECT_TRUE(client.waitShutdownComplete());
    }
    const auto start = std::chrono::steady_clock::now();
    // Polled, because the server ends the connection on its own timer and the test gets no event
    // for it.
    while (server.connectionCount() != 0 && std::chrono::steady_clock::now() - start < kWait)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(MediaServerStart, BadOptionsFailCleanly)
{
    struct Case {
        const char* name;
        MediaServerOptions options;
    };
    MediaServerOptions badAddress;
    badAddress.bindAddress = "not-an-address";
    MediaServerOptions certWithoutKey;
    certWithoutKey.certFile = "/nonexistent/cert.pem";
    MediaServerOptions missingFiles;
    missingFiles.certFile = "/nonexistent/cert.pem";
    // Both files are named, so the pair is complete and the start has to fail on the files
    // themselves.
    missingFiles.keyFile = "/nonexistent/key.pem";
    for (const Case& c : {Case{"bad address", badAddress}, Case{"cert without key", certWithoutKey},
                          Case{"missing files", missingFiles}}) {
        // Destroyed at the end of each round, so tearing down a server that never started is
        // exercised too.
        MediaServer server(c.options);
        std::string error;
        EXPECT_FALSE(server.start(&error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        // A port of 0 stands for a server that is not listening, which is also what SetUp() above
        // relies on.
        EXPECT_EQ(server.port(), 0) << c.name;
    }
}

} // namespace
