#include "quicclient/connection/detail/failureReason.h"

#include <arpa/inet.h>

#include <cstdio>

#include "quicclient/connection/detail/logText.h"
#include "quicclient/utils/helpers.h"

namespace quicclient::client::detail {

namespace {

// TLS alerts (RFC 8446 section 6) the transport reports certificate
// rejections with, as QUIC_STATUS_TLS_ALERT(alert).
constexpr uint32_t kAlertBadCertificate = 42; // the certificate does not name the host
constexpr uint32_t kAlertUnsupportedCertificate = 43;
constexpr uint32_t kAlertCertificateRevoked = 44;
constexpr uint32_t kAlertCertificateExpired = 45; // outside its validity period
constexpr uint32_t kAlertCertificateUnknown = 46;
constexpr uint32_t kAlertUnknownCa = 48;
constexpr uint32_t kTlsAlertCount = 256;
// QUIC's INTERNAL_ERROR transport code (RFC 9000 section 20.1).
constexpr uint64_t kInternalErrorCode = 0x1;
constexpr uint64_t kCryptoErrorBase = 0x100;

// DNS limits (RFC 1035 section 2.3.4).
constexpr size_t kMaxNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

std::string hostPort(const std::string& host, uint16_t port)
{
    // Brackets keep the port apart from an IPv6 address: "::1" and 443 give "[::1]:443". front()
    // is reached only when a colon was found, so the host is not empty there.
    const bool bareIpv6 = host.find(':') != std::string::npos && host.front() != '[';
    return (bareIpv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string statusName(QUIC_STATUS status)
{
    return quic::quicutils::Helpers().QuicStatusToString(status);
}

// What a TLS alert (RFC 8446 section 6) means, for the alerts a handshake
// fails with that have no reason of their own below; nothing for others.
const char* alertMeaning(uint32_t alert)
{
    switch (alert) {
    case 10: return "unexpected message";
    case 20: return "bad record";
    case 22: return "record too long";
    case 40: return "no common parameters";
    case 47: return "illegal parameter";
    case 49: return "access denied";
    case 50: return "a message could not be decoded, e.g. a certificate too large to read";
    case 51: return "decryption or signature check failed";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security";
    case 80: return "internal error";
    case 109: return "a required extension is missing";
    case 110: return "an unsupported extension was sent";
    case 112: return "unrecognized server name";
    case 116: return "certificate required";
    case 120: return "no application protocol in common (ALPN)";
    default: return nullptr;
    }
}

// "alert N: meaning", or "alert N" for an alert without a meaning above.
std::string alertText(uint32_t alert)
{
    const char* meaning = alertMeaning(alert);
    return "alert " + std::to_string(alert) +
           (meaning != nullptr ? std::string(": ") + meaning : std::string());
}

// The transport error codes of RFC 9000 section 20.1 by their meaning;
// "transport error" for a code no one has named.
std::string transportErrorName(uint64_t code)
{
    switch (code) {
    case 0x1: return "internal error";
    case 0x3: return "flow control error";
    case 0x4: return "stream limit error";
    case 0x5: return "stream state error";
    case 0x6: return "final size error";
    case 0x7: return "frame encoding error";
    case 0x8: return "transport parameter error";
    case 0x9: return "connection id limit error";
    case 0xa: return "protocol violation";
    case 0xb: return "invalid token";
    case 0xc: return "application error";
    case 0xd: return "crypto buffer exceeded";
    case 0xe: return "key update error";
    case 0xf: return "AEAD limit reached";
    case 0x10: return "no viable path";
    default: break;
    }
    if (code >= kCryptoErrorBase && code < kCryptoErrorBase + kTlsAlertCount) {
        return "TLS " + alertText(uint32_t(code - kCryptoErrorBase));
    }
    return "transport error";
}

// Accepts the 256 values from the base upwards, one for each possible one-byte alert.
bool isTlsAlert(QUIC_STATUS status)
{
    return status >= QUIC_STATUS_TLS_ERROR_BASE && status < QUIC_STATUS_TLS_ERROR_BASE + kTlsAlertCount;
}

std::string certificateReason(QUIC_STATUS status)
{
    if (status == QUIC_STATUS_CERT_UNTRUSTED_ROOT) return "certificate not trusted: unknown issuer";
    if (status == QUIC_STATUS_CERT_EXPIRED) return "certificate not trusted: expired or not yet valid";
    if (status == QUIC_STATUS_CERT_NO_CERT) return "certificate not trusted: the server sent none";
    switch (status - QUIC_STATUS_TLS_ERROR_BASE) {
    case kAlertUnknownCa: return "certificate not trusted: unknown issuer";
    case kAlertCertificateExpired: return "certificate not trusted: expired or not yet valid";
    case kAlertBadCertificate: return "certificate not trusted: wrong host name";
    case kAlertCertificateRevoked: return "certificate not trusted: revoked";
    case kAlertUnsupportedCertificate: return "certificate not trusted: unsupported certificate";
    case kAlertCertificateUnknown: return "certificate not trusted: rejected";
    default: {
        return "TLS handshake failed (" + alertText(status - QUIC_STATUS_TLS_ERROR_BASE) + ")";
    }
    }
}

ConnectionFailure failure(QUIC_STATUS status, std::optional<uint64_t> code, std::string reason)
{
    ConnectionFailure f;
    f.status = status;
    f.errorCode = code;
    f.reason = std::move(reason);
    return f;
}

// Checks the form of a name, not whether it exists. One trailing dot is dropped, so "host."
// passes, while "." becomes empty and fails.
bool isDnsName(const std::string& host)
{
    std::string name = host;
    if (!name.empty() && name.back() == '.') name.pop_back(); // fully qualified
    if (name.empty() || name.size() > kMaxNameLength) return false;
    size_t labelLength = 0;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '.') {
            // An empty label, as in "a..b" or ".a", is not a name.
            if (labelLength == 0) return false;
            labelLength = 0;
            continue;
        }
        // Letters, digits, '-' and '_'; bytes above 127 are left to the
        // resolver (internationalised names).
        const bool allowed = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                             c == '-' || c == '_' || u >= 0x80;
        // The increment happens in the test itself: the 64th character of a label makes it fail.
        if (!allowed || ++labelLength > kMaxLabelLength) return false;
    }
    // Catches a name that still ends in a dot after one was removed, such as "a..".
    return labelLength > 0;
}

bool looksNumeric(const std::string& host)
{
    return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

} // namespace

bool isIpLiteral(const std::string& host)
{
    std::string text = host;
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
        in6_addr v6;
        return inet_pton(AF_INET6, text.c_str(), &v6) == 1;
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return true;
    // What the resolver takes as a number ("127.1" too) is never looked up.
    in_addr v4;
    // The digits-and-dots test comes first because inet_aton also takes other notations, such as
    // hexadecimal, which are treated as names here.
    return looksNumeric(text) && inet_aton(text.c_str(), &v4) != 0;
}

// Returns nothing when the host is well formed. A host that is no literal must have no brackets,
// no colon and not be purely numeric, so "example:443" is malformed, and so is an empty host. The
// status set here is a default that both callers replace with the transport's own.
std::optional<ConnectionFailure> malformedAddress(const std::string& host)
{
    const bool bracketed = !host.empty() && (host.front() == '[' || host.back() == ']');
    const bool wellFormed = isIpLiteral(host) || (!bracketed && host.find(':') == std::string::npos &&
                                                  !looksNumeric(host) && isDnsName(host));
    if (wellFormed) return std::nullopt;
    return failure(QUIC_STATUS_INVALID_ADDRESS, std::nullopt, "malformed address: \"" + host + "\"");
}

ConnectionFailure describeOpenFailure(QUIC_STATUS status)
{
    return failure(status, std::nullopt, "connection could not be opened (" + statusName(status) + ")");
}

ConnectionFailure describeStartFailure(QUIC_STATUS status, const std::string& host, uint16_t port)
{
    // Tested before the host, so port 0 is named as the cause even when the host is malformed too.
    if (port == 0) return failure(status, std::nullopt, "malformed address: port 0");
    if (auto malformed = malformedAddress(host)) {
        malformed->status = status;
        return *malformed;
    }
    return failure(status, std::nullopt, "connection could not start (" + statusName(status) + ")");
}

namespace {

// What our own transport or the network ended: no CONNECTION_CLOSE of the
// server's is involved.
ConnectionFailure describeLocalShutdown(const ShutdownFacts& facts)
{
    const std::optional<uint64_t> code =
        facts.byPeer || facts.errorCode != 0 ? std::optional<uint64_t>(facts.errorCode) : std::nullopt;
    if (facts.byPeer) {
        ConnectionFailure f = failure(QUIC_STATUS_ABORTED, code,
                                      "server closed the connection (code " + hexText(facts.errorCode) + ")");
        f.closedByPeer = true;
        return f;
    }
    const QUIC_STATUS status = facts.status;
    const std::string where = hostPort(facts.host, facts.port);
    switch (status) {
    case QUIC_STATUS_UNREACHABLE:
        if (auto malformed = malformedAddress(facts.host)) {
            malformed->status = status;
            return *malformed;
        }
        // Nothing sent: the destination was never known (or the device has
        // no route to it); something sent and then unreachable: the host
        // answered that nothing listens on the port.
        if (facts.packetsSent.value_or(1) == 0) {
            return failure(status, code,
                           isIpLiteral(facts.host) ? "no route to " + where : "host name did not resolve");
        }
        return failure(status, code, "connection refused");
    case QUIC_STATUS_CONNECTION_IDLE:
    case QUIC_STATUS_CONNECTION_TIMEOUT:
        if (!facts.handshakeDone) {
            return failure(status, code, "no answer from " + where + " within the handshake timeout");
        }
        if (status == QUIC_STATUS_CONNECTION_IDLE) return failure(status, code, "idle timeout");
        return failure(status, code, "connection lost: no answer from " + where);
    case QUIC_STATUS_ALPN_NEG_FAILURE:
        // Both ends refuse with alert 120: the server when it serves none of
        // the offered roles, the client when the server picked one it was
        // never offered.
        if (facts.serverClosed == false) {
            return failure(status, code,
                           "ALPN not accepted by the client: the server picked one it was not offered");
        }
        return failure(status, code, "ALPN not accepted by the server");
    case QUIC_STATUS_CONNECTION_REFUSED: return failure(status, code, "connection refused by the server");
    case QUIC_STATUS_HANDSHAKE_FAILURE: return failure(status, code, "TLS handshake failed");
    case QUIC_STATUS_VER_NEG_ERROR: return failure(status, code, "QUIC version not supported by the server");
    case QUIC_STATUS_SUCCESS: {
        // Only a server's CONNECTION_CLOSE carries "no error" into a
        // transport shutdown: the server ended it, and nothing succeeded.
        ConnectionFailure f = failure(QUIC_STATUS_ABORTED, facts.errorCode,
                                      "server closed the connection (code " + hexText(facts.errorCode) + ")");
        f.closedByPeer = true;
        return f;
    }
    case QUIC_STATUS_ABORTED: {
        // The transport aborts by itself only on a stateless reset: the
        // server has lost (or never had) this connection's state.
        ConnectionFailure f =
            failure(status, code, "server reset the connection: it no longer knows it (stateless reset)");
        f.closedByPeer = true;
        return f;
    }
    case QUIC_STATUS_PROTOCOL_ERROR:
        return failure(status, code, "protocol error (code " + hexText(facts.errorCode) + ")");
    case QUIC_STATUS_INVALID_ADDRESS: return failure(status, code, "address family not supported: " + where);
    case QUIC_STATUS_INTERNAL_ERROR:
        // A wire code the transport has no status for (0x1 is INTERNAL_ERROR
        // itself): the code is what tells.
        if (facts.errorCode > kInternalErrorCode) {
            return failure(status, code,
                           "connection closed with transport error " + hexText(facts.errorCode));
        }
        break;
    // Our transport's answer when the app's socket hook returned false.
    case QUIC_STATUS_USER_CANCELED: return failure(status, code, "socket refused by the socket hook");
    default: break;
    }
    if (isTlsAlert(status) && facts.handshakeDone) {
        // The certificate was taken long ago: a later TLS failure (a bad
        // ticket or key update, a server's odd CRYPTO_ERROR) is no
        // certificate or handshake fault.
        return failure(status, code, "TLS error after the handshake (code " + hexText(facts.errorCode) + ")");
    }
    if (isTlsAlert(status) || status == QUIC_STATUS_CERT_EXPIRED ||
        status == QUIC_STATUS_CERT_UNTRUSTED_ROOT || status == QUIC_STATUS_CERT_NO_CERT) {
        return failure(status, code, certificateReason(status));
    }
    return failure(status, code, "connection failed (" + statusName(status) + ")");
}

// The server's CONNECTION_CLOSE carried a transport error code: its own
// words, where one of ours would read as the client's fault.
ConnectionFailure describeServerTransportClose(const ShutdownFacts& facts)
{
    const QUIC_STATUS status = facts.status;
    const uint64_t code = facts.errorCode;
    ConnectionFailure f;
    switch (status) {
    case QUIC_STATUS_ALPN_NEG_FAILURE: f = failure(status, code, "ALPN not accepted by the server"); break;
    case QUIC_STATUS_PROTOCOL_ERROR:
    case QUIC_STATUS_INTERNAL_ERROR:
        f = failure(status, code,
                    "server closed the connection: " + transportErrorName(code) + " (code " + hexText(code) +
                        ")");
        break;
    default:
        if (isTlsAlert(status) && !facts.handshakeDone) {
            // The server's TLS stack gave up (on our hello, or on its own
            // certificate): its alert, said as the server's.
            f = failure(status, code,
                        "TLS handshake ended by the server (" +
                            alertText(status - QUIC_STATUS_TLS_ERROR_BASE) + ")");
        } else if (isTlsAlert(status)) {
            f = failure(status, code,
                        "server closed the connection: " + transportErrorName(code) + " (code " +
                            hexText(code) + ")");
        } else {
            f = describeLocalShutdown(facts); // refused, version, no error, reset: already the server's
        }
        break;
    }
    f.closedByPeer = true;
    return f;
}

} // namespace

ConnectionFailure describeShutdown(const ShutdownFacts& facts)
{
    if (facts.serverClosed == true && !facts.byPeer) return describeServerTransportClose(facts);
    return describeLocalShutdown(facts);
}

} // namespace quicclient::client::detail
