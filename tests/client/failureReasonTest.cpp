// The reason each way a connection can end gives, from the facts the
// transport reports: the status, the error code, whether the handshake was
// done and whether anything had been sent.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quicclient/connection/detail/failureReason.h"

namespace clienttest {
namespace {

using quicclient::client::ConnectionFailure;
using quicclient::client::detail::describeShutdown;
using quicclient::client::detail::ShutdownFacts;

// One row: the facts given to describeShutdown and the failure expected back. The last two members
// are left empty in rows where the expectation can be worked out from the facts.
struct ShutdownCase {
    const char* name;
    ShutdownFacts facts;
    std::string reason;
    // Empty means that no code is reported, which is not the same as code 0. A refused port has
    // code 0 in its facts and expects nothing here, while peer(0) expects a real 0.
    std::optional<uint64_t> errorCode;
    // Where they differ from the facts: a server's end reported by the
    // transport.
    std::optional<QUIC_STATUS> status = std::nullopt;
    // Needed for rows built by serverTransport: they leave byPeer unset, so the default
    // expectation would be false although the server ended the connection.
    std::optional<bool> closedByPeer = std::nullopt;
};

// Base of the other builders. packetsSent splits the unreachable cases: with 1 packet out the
// reason is "connection refused", with 0 nothing left the machine and the host text decides
// between an unresolved name, no route and a malformed address. An empty value means the count is
// unknown.
ShutdownFacts transport(QUIC_STATUS status, uint64_t code = 0, bool handshakeDone = false,
                        std::optional<uint64_t> packetsSent = std::nullopt, const char* host = "127.0.0.1")
{
    ShutdownFacts facts;
    facts.status = status;
    facts.errorCode = code;
    // The same status reads differently on either side of the handshake: CONNECTION_IDLE gives "no
    // answer from ..." before it and "idle timeout" after it.
    facts.handshakeDone = handshakeDone;
    facts.packetsSent = packetsSent;
    facts.host = host;
    facts.port = 4433;
    return facts;
}

// The server's CONNECTION_CLOSE with a transport code, as our transport
// tells it (QUIC_PARAM_CONN_NALO_CLOSED_BY_PEER).
ShutdownFacts serverTransport(QUIC_STATUS status, uint64_t code, bool handshakeDone = true)
{
    ShutdownFacts facts = transport(status, code, handshakeDone);
    // serverClosed has three states: true here, false in ownTransport, and untouched in transport,
    // where nobody says whose close it was.
    facts.serverClosed = true;
    return facts;
}

// Our own transport's close, where the transport says so.
ShutdownFacts ownTransport(QUIC_STATUS status, uint64_t code, bool handshakeDone = false)
{
    ShutdownFacts facts = transport(status, code, handshakeDone);
    // Set explicitly because false differs from unset. For ALPN_NEG_FAILURE with code 0x178 the
    // unset form blames the server, while false blames the client for refusing the server's pick.
    facts.serverClosed = false;
    return facts;
}

// An application close by the server, as opposed to a transport close. Its code belongs to the
// application, so even 0 is reported as a code.
ShutdownFacts peer(uint64_t code)
{
    // The facts carry SUCCESS, yet the failure must say QUIC_STATUS_ABORTED; the loop below
    // expects that whenever byPeer is set.
    ShutdownFacts facts = transport(QUIC_STATUS_SUCCESS, code, true);
    facts.byPeer = true;
    return facts;
}

// Runs the whole table against describeShutdown, comparing the reason text, the code, the status
// and who closed.
TEST(FailureReason, EveryShutdownGivesItsReason)
{
    // QUIC carries a TLS alert as 0x100 plus the alert number, so the status and the code of a row
    // must agree: alert 48 is 0x130, alert 80 is 0x150 and alert 200 is 0x1c8. Some alerts have a
    // reason of their own, others get the generic text with a name, and alert 200 gets just its
    // number. Rows with an untouched serverClosed come first, then those where the closing side is
    // known.
    const ShutdownCase cases[] = {
        {"refused port", transport(QUIC_STATUS_UNREACHABLE, 0, false, 1), "connection refused", std::nullopt},
        {"refused port, name", transport(QUIC_STATUS_UNREACHABLE, 0, false, 1, "localhost"),
         "connection refused", std::nullopt},
        {"unresolved name", transport(QUIC_STATUS_UNREACHABLE, 0, false, 0, "nalo.invalid"),
         "host name did not resolve", std::nullopt},
        {"no route", transport(QUIC_STATUS_UNREACHABLE, 0, false, 0, "203.0.113.5"),
         "no route to 203.0.113.5:4433", std::nullopt},
        {"malformed", transport(QUIC_STATUS_UNREACHABLE, 0, false, 0, "300.1.2.3"),
         "malformed address: \"300.1.2.3\"", std::nullopt},
        {"silent address", transport(QUIC_STATUS_CONNECTION_IDLE, 0, false, 3, "203.0.113.5"),
         "no answer from 203.0.113.5:4433 within the handshake timeout", std::nullopt},
        {"silent ipv6", transport(QUIC_STATUS_CONNECTION_TIMEOUT, 0, false, 3, "::1"),
         "no answer from [::1]:4433 within the handshake timeout", std::nullopt},
        {"idle timeout", transport(QUIC_STATUS_CONNECTION_IDLE, 0, true), "idle timeout", std::nullopt},
        {"peer lost", transport(QUIC_STATUS_CONNECTION_TIMEOUT, 0, true),
         "connection lost: no answer from 127.0.0.1:4433", std::nullopt},
        {"unknown issuer", transport(QUIC_STATUS_TLS_ALERT(48), 0x130),
         "certificate not trusted: unknown issuer", 0x130},
        {"untrusted root", transport(QUIC_STATUS_CERT_UNTRUSTED_ROOT),
         "certificate not trusted: unknown issuer", std::nullopt},
        {"expired", transport(QUIC_STATUS_EXPIRED_CERTIFICATE, 0x12d),
         "certificate not trusted: expired or not yet valid", 0x12d},
        {"wrong host name", transport(QUIC_STATUS_BAD_CERTIFICATE, 0x12a),
         "certificate not trusted: wrong host name", 0x12a},
        {"other alert", transport(QUIC_STATUS_TLS_ALERT(80), 0x150),
         "TLS handshake failed (alert 80: internal error)", 0x150},
        {"undecodable message", transport(QUIC_STATUS_TLS_ALERT(50), 0x132),
         "TLS handshake failed (alert 50: a message could not be decoded, e.g. a certificate too large to "
         "read)",
         0x132},
        {"unnamed alert", transport(QUIC_STATUS_TLS_ALERT(200), 0x1c8), "TLS handshake failed (alert 200)",
         0x1c8},
        {"alpn refused", transport(QUIC_STATUS_ALPN_NEG_FAILURE, 0x178), "ALPN not accepted by the server",
         0x178},
        {"server refused", transport(QUIC_STATUS_CONNECTION_REFUSED, 0x2), "connection refused by the server",
         0x2},
        {"server app close", peer(0x2a), "server closed the connection (code 0x2a)", 0x2a},
        {"server close code 0", peer(0), "server closed the connection (code 0x0)", 0},
        {"transport no error", transport(QUIC_STATUS_SUCCESS, 0, true),
         "server closed the connection (code 0x0)", 0, QUIC_STATUS_ABORTED, true},
        {"stateless reset", transport(QUIC_STATUS_ABORTED, 0, true),
         "server reset the connection: it no longer knows it (stateless reset)", std::nullopt, std::nullopt,
         true},
        {"odd crypto code after the handshake", transport(QUIC_STATUS_TLS_ALERT(255), 0x1ff, true),
         "TLS error after the handshake (code 0x1ff)", 0x1ff},
        {"unknown transport code", transport(QUIC_STATUS_INTERNAL_ERROR, 0x4d2, true),
         "connection closed with transport error 0x4d2", 0x4d2},
        {"protocol error", transport(QUIC_STATUS_PROTOCOL_ERROR, 0xa, true), "protocol error (code 0xa)",
         0xa},
        {"anything else", transport(QUIC_STATUS_INTERNAL_ERROR, 0, true),
         "connection failed (INTERNAL_ERROR)", std::nullopt},
        // Where the transport tells whose close it was.
        {"server protocol violation", serverTransport(QUIC_STATUS_PROTOCOL_ERROR, 0xa),
         "server closed the connection: protocol violation (code 0xa)", 0xa, std::nullopt, true},
        {"server unknown code", serverTransport(QUIC_STATUS_INTERNAL_ERROR, 0x4d2),
         "server closed the connection: transport error (code 0x4d2)", 0x4d2, std::nullopt, true},
        {"server internal error", serverTransport(QUIC_STATUS_INTERNAL_ERROR, 0x1),
         "server closed the connection: internal error (code 0x1)", 0x1, std::nullopt, true},
        {"server flow control error", serverTransport(QUIC_STATUS_INTERNAL_ERROR, 0x3),
         "server closed the connection: flow control error (code 0x3)", 0x3, std::nullopt, true},
        {"server odd crypto code", serverTransport(QUIC_STATUS_TLS_ALERT(255), 0x1ff),
         "server closed the connection: TLS alert 255 (code 0x1ff)", 0x1ff, std::nullopt, true},
        {"server alert in the handshake", serverTransport(QUIC_STATUS_TLS_ALERT(80), 0x150, false),
         "TLS handshake ended by the server (alert 80: internal error)", 0x150, std::nullopt, true},
        {"server refused, known", serverTransport(QUIC_STATUS_CONNECTION_REFUSED, 0x2, false),
         "connection refused by the server", 0x2, std::nullopt, true},
        {"server no error, known", serverTransport(QUIC_STATUS_SUCCESS, 0),
         "server closed the connection (code 0x0)", 0, QUIC_STATUS_ABORTED, true},
        {"stateless reset, known", serverTransport(QUIC_STATUS_ABORTED, 0),
         "server reset the connection: it no longer knows it (stateless reset)", std::nullopt, std::nullopt,
         true},
        {"server refused our alpn", serverTransport(QUIC_STATUS_ALPN_NEG_FAILURE, 0x178, false),
         "ALPN not accepted by the server", 0x178, std::nullopt, true},
        {"client refused the server's alpn", ownTransport(QUIC_STATUS_ALPN_NEG_FAILURE, 0x178),
         "ALPN not accepted by the client: the server picked one it was not offered", 0x178},
        {"own protocol error", ownTransport(QUIC_STATUS_PROTOCOL_ERROR, 0xa, true),
         "protocol error (code 0xa)", 0xa},
        {"own certificate refusal", ownTransport(QUIC_STATUS_TLS_ALERT(48), 0x130),
         "certificate not trusted: unknown issuer", 0x130},
    };
    for (const ShutdownCase& c : cases) {
        // Names the row in a failure message, since every row runs through the same checks.
        SCOPED_TRACE(c.name);
        const ConnectionFailure failure = describeShutdown(c.facts);
        EXPECT_EQ(failure.reason, c.reason);
        EXPECT_EQ(failure.errorCode, c.errorCode);
        // Falls back to byPeer. peer(0x2a) thus expects true without saying so, and a refused port
        // expects false.
        EXPECT_EQ(failure.closedByPeer, c.closedByPeer.value_or(c.facts.byPeer));
        // Without an override the status passes through unchanged, except that an application
        // close turns into ABORTED. The "transport no error" row overrides it, because SUCCESS
        // with code 0 must also come out as ABORTED though byPeer is false.
        EXPECT_EQ(failure.status, c.status.value_or(c.facts.byPeer ? QUIC_STATUS_ABORTED : c.facts.status));
    }
}

TEST(FailureReason, MalformedAddressesAreToldApartFromNames)
{
    using quicclient::client::detail::malformedAddress;
    // Accepted forms include a trailing dot, the short IPv4 form 127.1, IPv6 with and without
    // brackets, and an underscore in a name. Accepted means well formed, not that the name
    // resolves.
    for (const char* good : {"localhost", "media.example.com", "media.example.com.", "127.0.0.1", "127.1",
                             "::1", "[::1]", "fe80::1", "my_host", "a-b.c"}) {
        EXPECT_FALSE(malformedAddress(good).has_value()) << good;
    }
    // Each is wrong in its own way: empty, an octet above 255, five octets, a port glued on, a
    // bracket without its partner, a space, an empty label, or characters from a URL or a user
    // name.
    for (const char* bad : {"", "300.1.2.3", "1.2.3.4.5", "127.0.0.1:4433", "[::1", "::1]", "exa mple.com",
                            "a..b", "host/path", "user@host", "."}) {
        const auto failure = malformedAddress(bad);
        // Has to stop the test, because the next line dereferences the optional.
        ASSERT_TRUE(failure.has_value()) << bad;
        // The input is quoted as given, so an empty host yields a pair of quotes with nothing
        // between them.
        EXPECT_EQ(failure->reason, std::string("malformed address: \"") + bad + "\"");
    }
    // DNS limits one label to 63 characters. The two hosts are 72 and 71 characters long, far
    // below the limit for a whole name, so the label length alone separates them.
    EXPECT_TRUE(malformedAddress(std::string(64, 'a') + ".example").has_value()); // label of 64
    EXPECT_FALSE(malformedAddress(std::string(63, 'a') + ".example").has_value());
}

TEST(FailureReason, SynchronousFailuresNameTheStep)
{
    using namespace quicclient::client::detail;
    EXPECT_EQ(describeOpenFailure(QUIC_STATUS_OUT_OF_MEMORY).reason,
              "connection could not be opened (OUT_OF_MEMORY)");
    // The host is fine here, so INVALID_PARAMETER is put down to port 0. In the next check the
    // port is fine and the host gets the blame.
    EXPECT_EQ(describeStartFailure(QUIC_STATUS_INVALID_PARAMETER, "127.0.0.1", 0).reason,
              "malformed address: port 0");
    EXPECT_EQ(describeStartFailure(QUIC_STATUS_INVALID_PARAMETER, "a..b", 4433).reason,
              "malformed address: \"a..b\"");
    // Any fault in the address is ruled out by the status, so the text falls back to the step and
    // the status name.
    EXPECT_EQ(describeStartFailure(QUIC_STATUS_INVALID_STATE, "127.0.0.1", 4433).reason,
              "connection could not start (INVALID_STATE)");
}

} // namespace
} // namespace clienttest
