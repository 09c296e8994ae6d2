// Handshake outcomes: certificate and ALPN failures reported by the
// transport, the trust sources a client honours, stream limits, resumption.
#include "nalo/quicExtensions.h"
#include "tests/support/quic/quicHarness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace nalo::transport_test {
using namespace nalo::testsupport;
namespace {

// unknown_ca has no named status.
constexpr QUIC_STATUS kUnknownCa = QUIC_STATUS_TLS_ALERT(48);

#ifdef NALO_TEST_BUILTIN_TRANSPORT
// A constant, tested with a plain if, keeps the checks that are specific to our transport
// compiling in both builds; they run only in the built-in one.
constexpr bool kBuiltinTransport = true;
#else
constexpr bool kBuiltinTransport = false;
#endif

// Each value selects one branch of the switch in the test below, and each branch changes one
// aspect of otherwise default options. The switch has no default branch, so a value added here
// without a case would run an ordinary handshake and fail the test by connecting.
enum class Setup {
    UnknownCa,
    UnknownCaSystemTrustOnly,
    WrongHostName,
    Expired,
    NotYetValid,
    UntrustedSelfSigned,
    AlpnMismatch,
    Refused
};

// An aggregate filled by position. A case that stops after accepted gets ownStatus 0 and
// serverClosed false: any status in the set passes, and the close must be the client's own.
struct FailureCase {
    const char* name;
    Setup setup;
    std::set<QUIC_STATUS> accepted; // the TLS alerts a verifier may choose for it
    QUIC_STATUS ownStatus = 0;      // the one our transport chooses (0: not pinned)
    bool serverClosed = false;      // the server's CONNECTION_CLOSE ended it, not the client
};

// Names the case in test output (and keeps CTest names stable).
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class HandshakeFailure : public ::testing::TestWithParam<FailureCase> {};

// Starts a server and a client with one thing wrong between them, waits for the client's last
// event, then judges the complete event list. The switch only prepares options; the checks after
// it are shared and take what varies from the parameter.
TEST_P(HandshakeFailure, ReportedByTransportAndNeverConnected)
{
    Harness h;
    ServerOptions server;
    ClientOptions client;
    certgen::CertOptions certOptions;
    switch (GetParam().setup) {
    // The server keeps its default certificate; the client is given a freshly generated CA that
    // did not sign it.
    case Setup::UnknownCa: client.caFile = certgen::generateCaSigned(h.dir().file("other")).caCertFile; break;
    case Setup::UnknownCaSystemTrustOnly: client.caFile = "-"; break;
    case Setup::WrongHostName: {
        // The client trusts the CA that signed this certificate, so the name is the only thing
        // left for it to reject.
        certOptions.names = {"example.invalid"};
        const auto set = certgen::generateCaSigned(h.dir().file("wrong-name"), certOptions);
        server.certFile = set.certFile;
        server.keyFile = set.keyFile;
        client.caFile = set.caCertFile;
        break;
    }
    case Setup::Expired: {
        // Valid from 48 hours ago for 24 hours, so it ran out 24 hours ago. The CA is trusted,
        // which leaves the dates as the only fault.
        certOptions.notBeforeOffset = std::chrono::hours(-48);
        certOptions.validFor = std::chrono::hours(24);
        const auto set = certgen::generateCaSigned(h.dir().file("expired"), certOptions);
        server.certFile = set.certFile;
        server.keyFile = set.keyFile;
        client.caFile = set.caCertFile;
        break;
    }
    case Setup::NotYetValid: {
        // Validity begins a day from now. The margin is wide enough that small clock differences
        // cannot make the certificate valid.
        certOptions.notBeforeOffset = std::chrono::hours(24);
        const auto set = certgen::generateCaSigned(h.dir().file("not-yet-valid"), certOptions);
        server.certFile = set.certFile;
        server.keyFile = set.keyFile;
        client.caFile = set.caCertFile;
        break;
    }
    case Setup::UntrustedSelfSigned: {
        // client.caFile stays at its default, which does not cover this certificate; pointing it
        // at the new certificate would make the server trusted.
        const auto set = certgen::generateSelfSigned(h.dir().file("self"));
        server.certFile = set.certFile;
        server.keyFile = set.keyFile;
        break;
    }
    // The client offers only this protocol while the server keeps its default list, so the two
    // have none in common.
    case Setup::AlpnMismatch: client.alpns = {"nalo-other"}; break;
    case Setup::Refused: server.refuseConnections = true; break;
    }
    const uint16_t port = h.startServer(server);
    TestConnection* conn = h.connect(h.clientConfiguration(client), port);
    ASSERT_TRUE(h.log().waitFor(conn, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE)) << describe(h.log().all());

    const auto events = h.log().of(conn);
    // Fatal because both entries are indexed below. Exactly two events also rules out a CONNECTED
    // and a separate SHUTDOWN_INITIATED_BY_PEER.
    ASSERT_EQ(events.size(), 2u) << describe(events);
    // Holds for the cases the server closes as well: a handshake ended by the server's transport
    // is still reported as a transport shutdown, not as a peer one.
    EXPECT_EQ(events[0].type, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
    EXPECT_EQ(GetParam().accepted.count(events[0].status), 1u) << "status " << events[0].status;
    // Narrows the set to one status in the built-in build. NotYetValid, for example, accepts two
    // alerts, but our transport must give QUIC_STATUS_EXPIRED_CERTIFICATE; Expired leaves
    // ownStatus at 0 and skips this.
    if (kBuiltinTransport && GetParam().ownStatus != 0) {
        EXPECT_EQ(events[0].status, GetParam().ownStatus);
    }
    EXPECT_EQ(events[1].type, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE);
    EXPECT_FALSE(events[1].handshakeCompleted);
    if (kBuiltinTransport) {
        // The transport event has no such flag; our parameter tells whose
        // close it was.
        BOOLEAN byPeer = !GetParam().serverClosed;
        uint32_t length = sizeof byPeer;
        ASSERT_EQ(api()->GetParam(conn->handle(), QUIC_PARAM_CONN_NALO_CLOSED_BY_PEER, &length, &byPeer),
                  QUIC_STATUS_SUCCESS);
        // byPeer started as the opposite of the expected value, so a call that reports success
        // without writing it fails here.
        EXPECT_EQ(byPeer != FALSE, GetParam().serverClosed);
    }
    // Does not wait: a refused or early failed attempt may leave no server connection at all, and
    // then there is nothing to check. If there is one, it must not have connected either.
    if (TestConnection* serverConn = h.waitServerConnection(0, std::chrono::milliseconds(0))) {
        EXPECT_FALSE(h.log().has(serverConn, QUIC_CONNECTION_EVENT_CONNECTED));
    }
}

// The last two cases are the ones the server closes. They pass 0 for ownStatus only to reach
// serverClosed; their sets hold a single status, so nothing is left to pin.
INSTANTIATE_TEST_SUITE_P(
    Handshake, HandshakeFailure,
    ::testing::Values(
        FailureCase{"UnknownCa",
                    Setup::UnknownCa,
                    {QUIC_STATUS_BAD_CERTIFICATE, QUIC_STATUS_UNKNOWN_CERTIFICATE, kUnknownCa}},
        FailureCase{"UnknownCaSystemTrustOnly",
                    Setup::UnknownCaSystemTrustOnly,
                    {QUIC_STATUS_BAD_CERTIFICATE, QUIC_STATUS_UNKNOWN_CERTIFICATE, kUnknownCa},
                    kUnknownCa},
        FailureCase{"WrongHostName",
                    Setup::WrongHostName,
                    {QUIC_STATUS_BAD_CERTIFICATE, QUIC_STATUS_UNKNOWN_CERTIFICATE},
                    QUIC_STATUS_BAD_CERTIFICATE},
        FailureCase{
            "Expired", Setup::Expired, {QUIC_STATUS_BAD_CERTIFICATE, QUIC_STATUS_EXPIRED_CERTIFICATE}},
        // A device whose clock lags is told the certificate is not
        // valid (certificate_expired), not that it names another host.
        FailureCase{"NotYetValid",
                    Setup::NotYetValid,
                    {QUIC_STATUS_BAD_CERTIFICATE, QUIC_STATUS_EXPIRED_CERTIFICATE},
                    QUIC_STATUS_EXPIRED_CERTIFICATE},
        FailureCase{"UntrustedSelfSigned",
                    Setup::UntrustedSelfSigned,
                    {QUIC_STATUS_BAD_CERTIFICATE, QUIC_STATUS_UNKNOWN_CERTIFICATE, kUnknownCa}},
        FailureCase{"AlpnMismatch", Setup::AlpnMismatch, {QUIC_STATUS_ALPN_NEG_FAILURE}, 0, true},
        FailureCase{"RefusedByListener", Setup::Refused, {QUIC_STATUS_CONNECTION_REFUSED}, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        // Copied into a string before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        // old_ is empty when the variable was unset or held an empty value; both end as unset.
        if (old_.empty()) {
            ::unsetenv(name_);
        } else {
            ::setenv(name_, old_.c_str(), 1);
        }
    }

private:
    // Only the pointer is kept, and the destructor uses it again, so the name must outlive the
    // object. The callers pass string literals.
    const char* name_;
    std::string old_;
};

TEST(Handshake, CaFromSslCertFileIsTrusted)
{
    Harness h;
    const uint16_t port = h.startServer();
    // Declared after the harness and alive to the end of the test, so the variable covers both the
    // making of the configuration and the handshake.
    ScopedEnv env("SSL_CERT_FILE", h.certs().caCertFile);
    ClientOptions options;
    options.caFile = "-"; // no CaCertificateFile: the environment is the only source
    TestConnection* client = h.connect(h.clientConfiguration(options), port);
    ASSERT_TRUE(h.waitConnected(client)) << describe(h.log().all());
}

// A hashed trust directory names each certificate twice, and the
// environment often names the system store's file again; duplicates are
// dropped as they load, and what they name stays trusted.
TEST(Handshake, CaFromSslCertDirIsTrustedAlongsideItsDuplicates)
{
    for (const bool fileNamesItToo : {false, true}) {
        SCOPED_TRACE(fileNamesItToo ? "SSL_CERT_FILE names it too" : "SSL_CERT_DIR alone");
        Harness h;
        const uint16_t port = h.startServer();
        const std::string dir = h.certs().caCertFile + ".trustdir";
        // Clears what an interrupted run may have left: copy_file and create_symlink both fail
        // when their target name already exists.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(h.certs().caCertFile, dir + "/ca.pem");
        // The link target is relative and resolves from the link's own directory, so this is a
        // second name for the copy made just above.
        std::filesystem::create_symlink("ca.pem", dir + "/1a2b3c4d.0");
        ScopedEnv certDir("SSL_CERT_DIR", dir);
        // Set in both rounds, so a value inherited from the surrounding environment cannot decide
        // the outcome.
        ScopedEnv certFile("SSL_CERT_FILE", fileNamesItToo ? h.certs().caCertFile : std::string());
        ClientOptions options;
        options.caFile = "-"; // no CaCertificateFile: the environment is the only source
        TestConnection* client = h.connect(h.clientConfiguration(options), port);
        // Not fatal, so that a failure still reaches the removal of the directory and the next
        // round.
        EXPECT_TRUE(h.waitConnected(client)) << describe(h.log().all());
        std::filesystem::remove_all(dir);
    }
}

// Whose trust the client would otherwise apply when validation is off.
class NoCertificateValidation : public ::testing::TestWithParam<bool> {};

// The two trust settings are those of the UnknownCa and UnknownCaSystemTrustOnly failures above,
// where the same kind of server is rejected. Connecting here is therefore owed to noValidation
// alone.
TEST_P(NoCertificateValidation, AcceptsAServerNobodyTrusts)
{
    Harness h;
    const uint16_t port = h.startServer();
    ClientOptions options;
    options.caFile = GetParam() ? certgen::generateCaSigned(h.dir().file("other")).caCertFile : "-";
    options.noValidation = true;
    TestConnection* client = h.connect(h.clientConfiguration(options), port);
    ASSERT_TRUE(h.waitConnected(client)) << describe(h.log().all());
}

INSTANTIATE_TEST_SUITE_P(Handshake, NoCertificateValidation, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OtherCaFile" : "SystemTrustOnly";
                         });

struct LimitCase {
    const char* name;
    // The number of bidirectional streams the client lets the server open; it does not limit the
    // client's own streams.
    uint16_t clientPeerBidiStreamCount;
    bool accepted;
};

// Names the case in test output (and keeps CTest names stable).
void PrintTo(const LimitCase& c, std::ostream* os)
{
    *os << c.name;
}

class ServerOpenedStream : public ::testing::TestWithParam<LimitCase> {};

// The server opens three streams towards the client. Depending on the limit, either all start, are
// echoed and finish, or all are refused while the connection itself stays usable.
TEST_P(ServerOpenedStream, FollowsTheClientsPeerStreamLimit)
{
    constexpr int kStreams = 3;
    Harness h;
    const uint16_t port = h.startServer();
    ClientOptions options;
    options.settings.peerBidiStreamCount(GetParam().clientPeerBidiStreamCount);
    ConnectionBehaviour behaviour;
    // The client sends the data back and so finishes its own direction; without that the server's
    // streams would not reach SHUTDOWN_COMPLETE.
    behaviour.peerStreams.echo = true;
    TestConnection* client = h.connect(h.clientConfiguration(options), port, "127.0.0.1", behaviour);
    ASSERT_TRUE(h.waitConnected(client));
    TestConnection* serverConn = h.waitServerConnection();

    std::vector<TestStream*> streams;
    for (int i = 0; i < kStreams; ++i) {
        TestStream* stream = serverConn->openStream();
        // With this flag a stream beyond the limit fails instead of waiting for more credit. The
        // call itself still succeeds; the verdict comes later, in the status of START_COMPLETE.
        ASSERT_TRUE(QUIC_SUCCEEDED(stream->start(QUIC_STREAM_START_FLAG_FAIL_BLOCKED)));
        streams.push_back(stream);
    }
    for (TestStream* stream : streams) {
        ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_START_COMPLETE)) << describe(h.log().all());
        const RecordedEvent started = h.log().first(stream, QUIC_STREAM_EVENT_START_COMPLETE);
        if (!GetParam().accepted) {
            EXPECT_EQ(started.status, QUIC_STATUS_STREAM_LIMIT_REACHED);
            continue;
        }
        EXPECT_EQ(started.status, QUIC_STATUS_SUCCESS);
        // The two low bits of a stream ID give its initiator and direction, so the three streams
        // here have IDs 1, 5 and 9, each leaving 1.
        EXPECT_EQ(started.id % 4, 1u); // server-initiated bidirectional
        ASSERT_EQ(stream->send("from server", QUIC_SEND_FLAG_FIN), QUIC_STATUS_PENDING);
    }
    if (GetParam().accepted) {
        for (TestStream* stream : streams) {
            // This event comes once both directions are finished, so received() is complete when
            // compared.
            ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE))
                << describe(h.log().of(stream));
            EXPECT_EQ(stream->received(), "from server");
        }
        EXPECT_EQ(h.log().count(client, QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED),
                  static_cast<size_t>(kStreams));
    } else {
        // A round trip on a client stream proves the refused ones are not merely late.
        TestStream* probe = client->openStream();
        ASSERT_TRUE(QUIC_SUCCEEDED(probe->start()));
        ASSERT_EQ(probe->send("probe", QUIC_SEND_FLAG_FIN), QUIC_STATUS_PENDING);
        ASSERT_TRUE(h.log().waitFor(serverConn, QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED));
        EXPECT_FALSE(h.log().has(client, QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED));
    }
}

// 20000 is far above the three streams opened, and 0 grants none, so neither case depends on an
// exact boundary.
INSTANTIATE_TEST_SUITE_P(Handshake, ServerOpenedStream,
                         ::testing::Values(LimitCase{"Allowed20000", 20000, true},
                                           LimitCase{"Refused0", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that sends one ticket carrying kTicketState per connection, and a
// client that resumes with the ticket of its first connection. Parameter: the
// host the client names (an IP literal sends no SNI, a host name does).
class Resumption : public ::testing::TestWithParam<const char*> {
protected:
    static constexpr const char* kTicketState = "resume-state-7";

    void SetUp() override
    {
        ServerOptions server;
        // Permits resumption but not 0-RTT data, so the tests deal with resumed handshakes only.
        server.settings.serverResumptionLevel(QUIC_SERVER_RESUME_ONLY);
        server.behaviour.sendTicket = true;
        server.behaviour.ticketState = kTicketState;
        port_ = h_.startServer(server);
        // Shared by both connections of a test, so the ticket is used under the same client
        // settings it was received with.
        configuration_ = h_.clientConfiguration();
    }

    // First connection: returns its ticket (empty on failure) after closing it.
    std::string firstTicket()
    {
        TestConnection* first = h_.connect(configuration_, port_, GetParam(), ConnectionBehaviour());
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning
        // void. After a failure the method runs on, and the callers check the ticket for
        // emptiness.
        EXPECT_TRUE(h_.log().waitFor(first, QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED))
            << describe(h_.log().all());
        // Tickets come after the handshake.
        EXPECT_LT(h_.log().first(first, QUIC_CONNECTION_EVENT_CONNECTED).seq,
                  h_.log().first(first, QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED).seq);
        // Closes only once the ticket is in; an earlier close could end the connection before it
        // arrived.
        first->shutdown();
        EXPECT_TRUE(h_.log().waitFor(first, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE));
        return first->lastTicket();
    }

    // Second connection with the ticket set before start; returns its server side.
    TestConnection* resumeWith(const std::string& ticket, TestConnection** client)
    {
        *client = h_.newClient();
        // A ticket is offered in the client's first handshake message, so it has to be set on a
        // connection that exists but has not started. That is why newClient and start are used
        // here instead of connect.
        EXPECT_EQ(api()->SetParam((*client)->handle(), QUIC_PARAM_CONN_RESUMPTION_TICKET,
                                  static_cast<uint32_t>(ticket.size()), ticket.data()),
                  QUIC_STATUS_SUCCESS);
        EXPECT_TRUE(QUIC_SUCCEEDED((*client)->start(configuration_, GetParam(), port_)));
        EXPECT_TRUE(h_.waitConnected(*client)) << describe(h_.log().all());
        // Index 1 is the second connection the server accepted; index 0 belongs to firstTicket,
        // which must have run before. The callers check the result for null.
        return h_.waitServerConnection(1);
    }

    Harness h_;
    uint16_t port_ = 0;
    HQUIC configuration_ = nullptr;
};

TEST_P(Resumption, TicketReceivedAndSessionResumed)
{
    const std::string ticket = firstTicket();
    ASSERT_FALSE(ticket.empty());
    TestConnection* second = nullptr;
    TestConnection* serverSecond = resumeWith(ticket, &second);
    ASSERT_NE(serverSecond, nullptr);
    EXPECT_TRUE(h_.log().first(second, QUIC_CONNECTION_EVENT_CONNECTED).sessionResumed);
    EXPECT_TRUE(h_.log().first(serverSecond, QUIC_CONNECTION_EVENT_CONNECTED).sessionResumed);
    const RecordedEvent resumed = h_.log().first(serverSecond, QUIC_CONNECTION_EVENT_RESUMED);
    // Confirms that the event exists before its sequence number is compared; RESUMED must come
    // before CONNECTED on the server.
    ASSERT_EQ(resumed.type, QUIC_CONNECTION_EVENT_RESUMED) << describe(h_.log().of(serverSecond));
    EXPECT_LT(resumed.seq, h_.log().first(serverSecond, QUIC_CONNECTION_EVENT_CONNECTED).seq);
}

TEST_P(Resumption, ResumedEventReturnsTheServersState)
{
    const std::string ticket = firstTicket();
    ASSERT_FALSE(ticket.empty());
    TestConnection* second = nullptr;
    TestConnection* serverSecond = resumeWith(ticket, &second);
    ASSERT_NE(serverSecond, nullptr);
    // The server put this state into the ticket on the first connection; the client only carried
    // it back, and it must return unchanged.
    EXPECT_EQ(h_.log().first(serverSecond, QUIC_CONNECTION_EVENT_RESUMED).bytes, kTicketState);
}

INSTANTIATE_TEST_SUITE_P(Handshake, Resumption, ::testing::Values("127.0.0.1", "localhost"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param[0] == 'l' ? "HostName" : "Ipv4Literal");
                         });

} // namespace
} // namespace nalo::transport_test
