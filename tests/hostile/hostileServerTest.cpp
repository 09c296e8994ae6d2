// Hostile and broken servers against the client library: servers of our own
// transport (the QUIC harness) that never end a reply, reset or stop a
// channel, end their direction early, open thousands of streams, issue no
// ticket, or present chains and certificates no client can take. Each case
// bounds the client's memory, the time until the app is told, and checks
// what it is told and that what was delivered before is intact. The time
// each case took is printed ("hostile-server:") for the record; the bounds
// are loose on purpose (loaded machines, sanitizers).
#include "quicclient/client/NaloQuicClient.h"
#include "tests/hostile/hostileSupport.h"
#include "tests/support/clientStateWatcher.h"
#include "tests/support/quic/quicHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nalo::hostile {
namespace {

using quicclient::client::ConnectionFailure;
using quicclient::client::ConnectionState;
using quicclient::client::NaloQuicClient;
using testsupport::StateWatcher;

// Resident memory says nothing under the sanitizers (shadow memory, freed
// blocks held in quarantine): the growth bounds hold for plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGrowthIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kGrowthIsMeaningful = false;
#else
constexpr bool kGrowthIsMeaningful = true;
#endif
#else
constexpr bool kGrowthIsMeaningful = true;
#endif

// However loaded the machine, the app is told within these.
constexpr std::chrono::milliseconds kToldWithin{15000};
// The ticket wait is a few seconds; its report comes within this.
constexpr std::chrono::milliseconds kNoTicketToldWithin{
    quicclient::client::NaloQuicConnection::MAX_TICKET_WAIT_MS + 12000};
// What the endless reply case lets a channel hold, and how much more the
// whole process (client and server both) may grow while the server floods:
// the unbounded client grew by the whole flood.
constexpr uint64_t kSmallReceiveLimit = 4 << 20;
constexpr uint64_t kFloodGrowthBound = 48 << 20;
constexpr size_t kFloodChunkBytes = 256 * 1024;
// How often the channel abort cases send while they wait for the report.
constexpr std::chrono::milliseconds kSendPeriod{10};
// Server-opened streams in the stream flood case.
constexpr size_t kServerStreams = 3000;
constexpr uint64_t kStreamFloodGrowthBound = 96 << 20;
// Thousands of streams each take a round trip or two to be refused; under
// emulation or a sanitizer that adds up, so this wait is the longest.
constexpr std::chrono::milliseconds kStreamFloodEndsWithin{120000};

// Collects what a channel or the VV test callback receives, and the
// channel failures, on the transport's threads.
class AppView {
public:
    std::function<void(unsigned char*, unsigned long)> receiver()
    {
        return [this](unsigned char* data, unsigned long length) {
            std::lock_guard<std::mutex> lock(mutex_);
            bytes_.append(reinterpret_cast<const char*>(data), length);
            calls_.push_back(length);
            changed_.notify_all();
        };
    }
    quicclient::client::ChannelErrorCallback channelErrors()
    {
        return [this](const std::string& channel, const ConnectionFailure& failure) {
            std::lock_guard<std::mutex> lock(mutex_);
            failures_.push_back({channel, failure, std::chrono::steady_clock::now()});
            changed_.notify_all();
        };
    }
    bool waitForBytes(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kToldWithin, [&] { return bytes_.size() >= count; });
    }
    struct ChannelFailure {
        std::string channel;
        ConnectionFailure failure;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<ChannelFailure> waitForFailure(std::chrono::milliseconds timeout = kToldWithin)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return !failures_.empty(); })) return std::nullopt;
        return failures_.front();
    }
    std::string bytes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    std::vector<unsigned long> calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    size_t failureCount()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return failures_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string bytes_;
    std::vector<unsigned long> calls_;
    std::vector<ChannelFailure> failures_;
};

// A server of our own transport in the player role's ALPN, presenting the
// test certificate (trusted through SSL_CERT_FILE) unless told otherwise.
struct HostileServer {
    std::unique_ptr<testsupport::Harness> harness = std::make_unique<testsupport::Harness>();
    uint16_t port = 0;
    testsupport::TestConnection* connection() { return harness->waitServerConnection(0); }
};

testsupport::ServerOptions playerServer()
{
    testsupport::ServerOptions options;
    options.alpns = {"player"};
    options.certFile = testCertificates().certFile;
    options.keyFile = testCertificates().keyFile;
    options.settings =
        testsupport::Settings().peerBidiStreamCount(100).serverResumptionLevel(QUIC_SERVER_RESUME_ONLY);
    options.behaviour.sendTicket = true;
    return options;
}

std::unique_ptr<HostileServer> startHostileServer(const testsupport::ServerOptions& options)
{
    auto server = std::make_unique<HostileServer>();
    server->port = server->harness->startServer(options);
    return server;
}

std::unique_ptr<NaloQuicClient> makeClient(bool vvMode = false)
{
    auto client = std::make_unique<NaloQuicClient>("", "", true, 0);
    client->setClientAsPlayer()->setVVMode(vvMode);
    if (!client->initialize()) return nullptr;
    return client;
}

double msSince(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point at)
{
    return std::chrono::duration<double, std::milli>(at - since).count();
}

void record(const char* name, double ms, const std::string& text, uint64_t growthBytes = 0)
{
    std::fprintf(stderr, "hostile-server: %-28s %9.1f ms  growth %6.1f MiB  %s\n", name, ms,
                 double(growthBytes) / (1 << 20), text.c_str());
}

// ---------------------------------------------------------------- replies

// Sends without end on every stream the client opens, keeping two chunks in
// flight, until the client stops the stream.
testsupport::StreamBehaviour endlessSender()
{
    testsupport::StreamBehaviour behaviour;
    const std::string chunk = testsupport::patternBytes(kFloodChunkBytes, 11);
    behaviour.hook = [chunk](testsupport::TestStream& stream, QUIC_STREAM_EVENT* event) {
        if (event->Type == QUIC_STREAM_EVENT_RECEIVE && stream.sendsAccepted() == 0) {
            stream.send(chunk);
            stream.send(chunk);
        } else if (event->Type == QUIC_STREAM_EVENT_SEND_COMPLETE && !event->SEND_COMPLETE.Canceled) {
            stream.send(chunk);
        }
        return QUIC_STATUS_SUCCESS;
    };
    return behaviour;
}

TEST(HostileServer, EndlessReplyIsCutAtTheAccumulationLimitAndReported)
{
    testsupport::ServerOptions options = playerServer();
    options.behaviour.peerStreams = endlessSender();
    auto server = startHostileServer(options);
    AppView app;
    auto client = makeClient(true);
    ASSERT_NE(client, nullptr);
    client->setTestCallback(app.receiver());
    client->setChannelErrorCallback(app.channelErrors());
    client->setReceiveAccumulationLimit(kSmallReceiveLimit);
    auto watcher = StateWatcher::watch(*client);
    ASSERT_TRUE(client->connect("127.0.0.1", server->port));
    ASSERT_TRUE(watcher->waitFor(ConnectionState::Connected, kConnectTimeout).has_value());

    const uint64_t before = residentBytes();
    const auto since = std::chrono::steady_clock::now();
    uint8_t request[] = {'v', 'v'};
    ASSERT_TRUE(client->send(request, sizeof request, 0));
    const auto failure = app.waitForFailure();
    ASSERT_TRUE(failure.has_value()) << "the app was never told";
    const uint64_t growth = residentBytes() - std::min(before, residentBytes());
    record("EndlessReply", msSince(since, failure->at), failure->failure.reason, growth);
    EXPECT_EQ(failure->failure.reason, "received data on a VV request passed the accumulation limit of " +
                                           std::to_string(kSmallReceiveLimit) +
                                           " bytes; the stream was aborted");
    EXPECT_FALSE(failure->failure.closedByPeer);
    EXPECT_EQ(client->lastFailure().reason, failure->failure.reason);
    if (kGrowthIsMeaningful) {
        EXPECT_LT(growth, kFloodGrowthBound);
    }
    // Nothing of the cut reply reaches the app; the connection lives on.
    EXPECT_TRUE(app.calls().empty());
    EXPECT_EQ(client->connectionState(), ConnectionState::Connected);
    EXPECT_TRUE(client->isConnected());
}

// A client whose "vid_" data and channel failures land in app.
std::unique_ptr<NaloQuicClient> channelClient(AppView& app)
{
    auto client = makeClient();
    if (!client) return nullptr;
    client->registerCallback("vid_", app.receiver());
    client->setChannelErrorCallback(app.channelErrors());
    return client;
}

// Replies "pong" to the first bytes of a stream, then acts on it.
testsupport::StreamBehaviour replyThen(std::function<void(testsupport::TestStream&)> then)
{
    testsupport::StreamBehaviour behaviour;
    behaviour.hook = [then](testsupport::TestStream& stream, QUIC_STREAM_EVENT* event) {
        if (event->Type == QUIC_STREAM_EVENT_RECEIVE && stream.sendsAccepted() == 0) {
            stream.send("pong");
            then(stream);
        }
        return QUIC_STATUS_SUCCESS;
    };
    return behaviour;
}

// The reply wait the unanswered-request cases set: short, so each case
// takes a fraction of a second, yet long for a loopback round trip.
constexpr uint32_t kShortReplyWaitMs = 300;

struct UnansweredCase {
    const char* name;
    // Made when the case runs: the test certificates exist only by then.
    testsupport::ServerOptions (*server)();
    std::string reason;
    bool reachesServer; // the request's stream reached the server
};

// Takes every request and never answers it.
testsupport::ServerOptions silentServer()
{
    testsupport::ServerOptions options = playerServer();
    options.behaviour.peerStreams = testsupport::StreamBehaviour{};
    return options;
}

// Grants no stream at all: a request never leaves the client.
testsupport::ServerOptions noStreamCreditServer()
{
    testsupport::ServerOptions options = playerServer();
    options.settings.peerBidiStreamCount(0);
    return options;
}

// A VV client with the short reply wait, connected to port (null when it
// could not connect); its replies and failures land in app.
std::unique_ptr<NaloQuicClient> connectedVVClient(AppView& app, uint16_t port)
{
    auto client = makeClient(true);
    if (!client) return nullptr;
    client->setTestCallback(app.receiver());
    client->setChannelErrorCallback(app.channelErrors());
    client->setVVReplyTimeout(kShortReplyWaitMs);
    auto watcher = StateWatcher::watch(*client);
    if (!client->connect("127.0.0.1", port) ||
        !watcher->waitFor(ConnectionState::Connected, kConnectTimeout).has_value()) {
        ADD_FAILURE() << "not connected: " << connectionStateName(client->connectionState());
        return nullptr;
    }
    return client;
}

class UnansweredRequest : public ::testing::TestWithParam<UnansweredCase> {};

TEST_P(UnansweredRequest, IsReportedAfterTheReplyWaitAndAborted)
{
    const UnansweredCase& c = GetParam();
    auto server = startHostileServer(c.server());
    AppView app;
    auto client = connectedVVClient(app, server->port);
    ASSERT_NE(client, nullptr);

    const auto since = std::chrono::steady_clock::now();
    uint8_t request[] = {'v', 'v'};
    ASSERT_TRUE(client->send(request, sizeof request, QUIC_SEND_FLAG_FIN));
    const auto failure = app.waitForFailure();
    ASSERT_TRUE(failure.has_value()) << "the app was never told";
    record(c.name, msSince(since, failure->at), failure->failure.reason);
    EXPECT_GE(msSince(since, failure->at), double(kShortReplyWaitMs));
    EXPECT_EQ(failure->failure.reason, c.reason);
    EXPECT_FALSE(failure->failure.closedByPeer);
    EXPECT_EQ(client->lastFailure().reason, c.reason);
    // The request's stream is aborted: the server is told the client
    // stopped reading it; the connection lives on.
    if (c.reachesServer) {
        testsupport::TestConnection* serverSide = server->connection();
        ASSERT_NE(serverSide, nullptr);
        ASSERT_EQ(serverSide->streams().size(), 1u);
        EXPECT_TRUE(server->harness->log().waitFor(serverSide->streams()[0],
                                                   QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED, kToldWithin));
    }
    EXPECT_TRUE(app.calls().empty());
    EXPECT_EQ(app.failureCount(), 1u);
    EXPECT_EQ(client->connectionState(), ConnectionState::Connected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnansweredRequest,
    ::testing::Values(UnansweredCase{"NeverAnswered", silentServer,
                                     "the server never finished its reply to a VV request within " +
                                         std::to_string(kShortReplyWaitMs) + " ms; the stream was aborted",
                                     true},
                      UnansweredCase{"NoStreamCredit", noStreamCreditServer,
                                     "the server never granted credit for a VV request within " +
                                         std::to_string(kShortReplyWaitMs) + " ms; the stream was aborted",
                                     false}),
    [](const ::testing::TestParamInfo<UnansweredCase>& info) { return info.param.name; });

TEST(HostileServer, AnsweredRequestIsNotReportedOverdue)
{
    // A reply that ends inside the wait is delivered, and the wait's end
    // tells nothing afterwards.
    testsupport::ServerOptions options = playerServer();
    options.behaviour.peerStreams =
        replyThen([](testsupport::TestStream& s) { s.send({}, QUIC_SEND_FLAG_FIN); });
    auto server = startHostileServer(options);
    AppView app;
    auto client = connectedVVClient(app, server->port);
    ASSERT_NE(client, nullptr);
    uint8_t request[] = {'v', 'v'};
    ASSERT_TRUE(client->send(request, sizeof request, QUIC_SEND_FLAG_FIN));
    ASSERT_TRUE(app.waitForBytes(4));
    EXPECT_EQ(app.bytes(), "pong");
    // Past the wait: nothing is reported for the answered request.
    EXPECT_FALSE(app.waitForFailure(std::chrono::milliseconds(3 * kShortReplyWaitMs)).has_value());
}

TEST(HostileServer, ServerEndingItsDirectionLeavesTheChannelSending)
{
    testsupport::ServerOptions options = playerServer();
    options.behaviour.peerStreams =
        replyThen([](testsupport::TestStream& s) { s.send({}, QUIC_SEND_FLAG_FIN); });
    auto server = startHostileServer(options);
    AppView app;
    auto client = channelClient(app);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->connect("127.0.0.1", server->port));
    ASSERT_TRUE(client->openStream("vid_"));
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }, kConnectTimeout));
    const uint8_t first[] = {'a'};
    ASSERT_TRUE(client->send(first, 1, 0, "vid_"));
    ASSERT_TRUE(app.waitForBytes(4));
    testsupport::TestConnection* serverSide = server->connection();
    ASSERT_NE(serverSide, nullptr);
    testsupport::TestStream* channel = serverSide->waitPeerStream(0);
    ASSERT_NE(channel, nullptr);
    // The server's FIN reached the client; ours still sends and arrives.
    ASSERT_TRUE(server->harness->log().waitFor(channel, QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE));
    const uint8_t later[] = {'b', 'c'};
    EXPECT_TRUE(client->send(later, sizeof later, 0, "vid_"));
    // The announcement, then both sends, in order.
    EXPECT_TRUE(waitUntil([&] { return channel->received() == "vid_abc"; }, kToldWithin))
        << channel->received();
    EXPECT_EQ(app.bytes(), "pong");
    EXPECT_EQ(app.calls(), (std::vector<unsigned long>{4})); // no empty deliveries
    EXPECT_EQ(app.failureCount(), 0u);
}

struct ChannelAbortCase {
    const char* name;
    QUIC_STREAM_SHUTDOWN_FLAGS abort;
    std::string reason; // up to the code
    // The server's code reaches the client with a reset; a STOP_SENDING's
    // code only once the stream closes (the transport learns it then).
    bool codeKnown;
    bool sendsRefused; // later sends on the channel are refused
};

class ServerAbortsTheChannel : public ::testing::TestWithParam<ChannelAbortCase> {};

TEST_P(ServerAbortsTheChannel, IsReportedWithItsCode)
{
    constexpr QUIC_UINT62 kCode = 0x77;
    const ChannelAbortCase& c = GetParam();
    testsupport::ServerOptions options = playerServer();
    options.behaviour.peerStreams =
        replyThen([&c](testsupport::TestStream& s) { s.shutdown(c.abort, kCode); });
    auto server = startHostileServer(options);
    AppView app;
    auto client = channelClient(app);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->connect("127.0.0.1", server->port));
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }, kConnectTimeout));
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->openStream("vid_")); // the server acts on the announcement
    // The app streams on, as a camera does: the transport notices a
    // STOP_SENDING when it next writes on the stream.
    std::optional<AppView::ChannelFailure> failure;
    const auto deadline = std::chrono::steady_clock::now() + kToldWithin;
    const uint8_t sample[] = {'a'};
    while (!failure && std::chrono::steady_clock::now() < deadline) {
        client->send(sample, 1, 0, "vid_");
        failure = app.waitForFailure(kSendPeriod);
    }
    ASSERT_TRUE(failure.has_value()) << "the app was never told";
    record(c.name, msSince(since, failure->at), failure->failure.reason);
    EXPECT_EQ(failure->channel, "vid_");
    EXPECT_EQ(failure->failure.reason.rfind(c.reason + " (code ", 0), 0u) << failure->failure.reason;
    if (c.codeKnown) {
        EXPECT_EQ(failure->failure.reason, c.reason + " (code 0x77)");
        EXPECT_EQ(failure->failure.errorCode, kCode);
    }
    EXPECT_TRUE(failure->failure.closedByPeer);
    EXPECT_EQ(client->lastFailure().reason, failure->failure.reason);
    EXPECT_EQ(client->connectionState(), ConnectionState::Connected);
    const uint8_t later[] = {'b'};
    EXPECT_EQ(client->send(later, 1, 0, "vid_"), !c.sendsRefused);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerAbortsTheChannel,
    ::testing::Values(ChannelAbortCase{"StopSending", QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE,
                                       "the server stopped reading vid_", false, true},
                      ChannelAbortCase{"Reset", QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND, "the server reset vid_",
                                       true, false}),
    [](const ::testing::TestParamInfo<ChannelAbortCase>& info) { return info.param.name; });

TEST(HostileServer, ThousandsOfServerStreamsAreRefusedAndFreed)
{
    auto server = startHostileServer(playerServer());
    auto client = makeClient();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->connect("127.0.0.1", server->port));
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }, kConnectTimeout));
    testsupport::TestConnection* serverSide = server->connection();
    ASSERT_NE(serverSide, nullptr);
    const uint64_t before = residentBytes();
    const auto since = std::chrono::steady_clock::now();
    // The server counts what the client does with its streams.
    auto stopped = std::make_shared<std::atomic<size_t>>(0);
    auto ended = std::make_shared<std::atomic<size_t>>(0);
    testsupport::StreamBehaviour counting;
    counting.hook = [stopped, ended](testsupport::TestStream&, QUIC_STREAM_EVENT* event) {
        if (event->Type == QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED) stopped->fetch_add(1);
        if (event->Type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE) ended->fetch_add(1);
        return QUIC_STATUS_SUCCESS;
    };
    const std::string payload = testsupport::patternBytes(1024, 5);
    size_t opened = 0;
    for (; opened < kServerStreams; ++opened) {
        testsupport::TestStream* stream = serverSide->openStream(counting);
        if (QUIC_FAILED(stream->start())) break; // the client's stream limit
        stream->send(payload);                   // and never a FIN
    }
    ASSERT_EQ(opened, kServerStreams);
    // The client refuses each one: the server sees its stream stopped and
    // finished, so neither side keeps anything for it.
    const bool allEnded = waitUntil([&] { return ended->load() == opened; }, kStreamFloodEndsWithin);
    const uint64_t growth = residentBytes() - std::min(before, residentBytes());
    record("ServerStreamFlood", msSince(since, std::chrono::steady_clock::now()),
           std::to_string(ended->load()) + " of " + std::to_string(opened) + " streams ended", growth);
    ASSERT_TRUE(allEnded);
    EXPECT_EQ(stopped->load(), opened);
    if (kGrowthIsMeaningful) {
        EXPECT_LT(growth, kStreamFloodGrowthBound);
    }
    EXPECT_EQ(client->connectionState(), ConnectionState::Connected);
}

// ---------------------------------------------------------------- tickets

TEST(HostileServer, NoTicketIsReportedAfterTheTicketWait)
{
    testsupport::ServerOptions options = playerServer();
    options.behaviour.sendTicket = false;
    auto server = startHostileServer(options);
    auto client = makeClient();
    ASSERT_NE(client, nullptr);
    auto watcher = StateWatcher::watch(*client);
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->connect("127.0.0.1", server->port));
    const auto failed = watcher->waitFor(ConnectionState::Failed, kNoTicketToldWithin);
    ASSERT_TRUE(failed.has_value()) << "state " << connectionStateName(client->connectionState());
    record("NoTicket", msSince(since, failed->at), failed->failure.reason);
    EXPECT_EQ(failed->failure.reason, "the server issued no resumption ticket");
    EXPECT_GE(msSince(since, failed->at), double(quicclient::client::NaloQuicConnection::MAX_TICKET_WAIT_MS));
    EXPECT_EQ(client->lastFailure().reason, "the server issued no resumption ticket");
    EXPECT_EQ(watcher->states(),
              (std::vector<ConnectionState>{ConnectionState::Connecting, ConnectionState::Failed}));
}

TEST(HostileServer, NoTicketCountsAsConnectedWhenTheAppOptsIn)
{
    testsupport::ServerOptions options = playerServer();
    options.behaviour.sendTicket = false;
    options.behaviour.peerStreams.echo = true;
    auto server = startHostileServer(options);
    AppView app;
    auto client = makeClient();
    ASSERT_NE(client, nullptr);
    client->setUsableWithoutTicket(true);
    client->registerCallback("vid_", app.receiver());
    auto watcher = StateWatcher::watch(*client);
    ASSERT_TRUE(client->connect("127.0.0.1", server->port));
    ASSERT_TRUE(client->openStream("vid_"));
    ASSERT_TRUE(watcher->waitFor(ConnectionState::Connected, kNoTicketToldWithin).has_value());
    EXPECT_TRUE(client->isConnected());
    const uint8_t data[] = {'x', 'y', 'z'};
    ASSERT_TRUE(client->send(data, sizeof data, 0, "vid_"));
    ASSERT_TRUE(app.waitForBytes(4 + sizeof data)); // the announcement comes back too
}

// A chain from the test CA: intermediates, and padding in each certificate.
certgen::CertificateSet chainOf(const certgen::TempDirectory& dir, size_t intermediates, size_t paddingBytes)
{
    certgen::CertOptions options;
    options.intermediates = intermediates;
    options.paddingBytes = paddingBytes;
    options.issuerCertFile = testCertificates().caCertFile;
    options.issuerKeyFile = testCertificates().caKeyFile;
    return certgen::generateCaSigned(dir.path(), options);
}

// A player client connecting to a server presenting chain, its states watched.
struct ChainCase {
    std::unique_ptr<HostileServer> server;
    std::unique_ptr<NaloQuicClient> client;
    std::shared_ptr<StateWatcher> watcher;
    std::chrono::steady_clock::time_point since;
};

ChainCase connectToChain(const certgen::CertificateSet& chain)
{
    ChainCase c;
    testsupport::ServerOptions options = playerServer();
    options.certFile = chain.certFile;
    options.keyFile = chain.keyFile;
    c.server = startHostileServer(options);
    c.client = makeClient();
    if (!c.client) return c;
    c.watcher = StateWatcher::watch(*c.client);
    c.since = std::chrono::steady_clock::now();
    if (!c.client->connect("127.0.0.1", c.server->port)) c.client.reset();
    return c;
}

TEST(HostileServer, LongValidChainStillGivesAUsableTicket)
{
    // About 24 KiB of chain: more than the ticket bound once was.
    certgen::TempDirectory dir("nalo-hostile-chain");
    ChainCase c = connectToChain(chainOf(dir, 5, 4096));
    ASSERT_NE(c.client, nullptr);
    auto& client = c.client;
    auto& watcher = c.watcher;
    const auto connected = watcher->waitFor(ConnectionState::Connected, kNoTicketToldWithin);
    ASSERT_TRUE(connected.has_value()) << client->lastFailure().reason;
    EXPECT_GT(client->getConnection()->getResumptionTicketLength(), 20u * 1024);
}

// ---------------------------------------------------------------- certificates

struct CertificateCase {
    const char* name;
    size_t intermediates;
    size_t paddingBytes;
    std::string reason;
    uint64_t errorCode; // 0x100 + the TLS alert (the client's, or the server's own)
};

class UnusableCertificate : public ::testing::TestWithParam<CertificateCase> {};

TEST_P(UnusableCertificate, FailsWithWhatReallyHappened)
{
    const CertificateCase& c = GetParam();
    certgen::TempDirectory dir("nalo-hostile-cert");
    ChainCase run = connectToChain(chainOf(dir, c.intermediates, c.paddingBytes));
    ASSERT_NE(run.client, nullptr);
    const auto failed = run.watcher->waitFor(ConnectionState::Failed, kToldWithin);
    ASSERT_TRUE(failed.has_value()) << "state " << connectionStateName(run.client->connectionState());
    const ConnectionFailure& f = failed->failure;
    record(c.name, msSince(run.since, failed->at),
           f.reason + " (code " + (f.errorCode ? std::to_string(*f.errorCode) : "none") + ")");
    // Nothing here is about the clock: the certificates are valid now.
    EXPECT_EQ(f.reason.find("expired"), std::string::npos) << f.reason;
    EXPECT_NE(f.status, QUIC_STATUS_CERT_EXPIRED);
    EXPECT_NE(f.errorCode, std::optional<uint64_t>(0x12d));
    EXPECT_EQ(f.reason, c.reason);
    EXPECT_EQ(f.errorCode, std::optional<uint64_t>(c.errorCode));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableCertificate,
    ::testing::Values(
        // Deeper than GnuTLS follows: no path to a trusted root.
        CertificateCase{"TwentyIntermediates", 20, 0, "certificate not trusted: unknown issuer", 0x130},
        CertificateCase{"OneMegabyteCertificate", 0, 1 << 20,
                        "TLS handshake ended by the server (alert 50: a message could not be decoded, "
                        "e.g. a certificate too large to read)",
                        0x132}),
    [](const ::testing::TestParamInfo<CertificateCase>& info) { return info.param.name; });

} // namespace
} // namespace nalo::hostile
