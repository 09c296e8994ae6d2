// The TLS alert a client's failed handshake sends: a certificate
// verification's result when one ran and failed, GnuTLS's own alert
// otherwise. GnuTLS reports "no verification ran" as every status bit set,
// which once read as an expired certificate (alert 45) for a wrong ALPN or
// a chain that could not be read.
#include "tls/session.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

namespace nalo::transport {
namespace {

TEST(FailedHandshakeAlert, IsTheVerificationsResultOnlyWhenOneRan)
{
    constexpr uint8_t kNoApplicationProtocol = 120;
    constexpr uint8_t kBadCertificate = 42;
    constexpr uint8_t kDecodeError = 50;
    struct Case {
        const char* name;
        uint8_t libraryAlert;
        unsigned verifyStatus;
        uint8_t sent;
    };
    const Case cases[] = {
        {"alpn, nothing verified", kNoApplicationProtocol, kNoVerificationRan, kNoApplicationProtocol},
        {"unreadable chain", kBadCertificate, kNoVerificationRan, kBadCertificate},
        {"oversized certificate", kDecodeError, kNoVerificationRan, kDecodeError},
        {"verified fine, later failure", kDecodeError, 0, kDecodeError},
        {"expired", kBadCertificate, GNUTLS_CERT_INVALID | GNUTLS_CERT_EXPIRED, 45},
        {"not yet valid", kBadCertificate, GNUTLS_CERT_INVALID | GNUTLS_CERT_NOT_ACTIVATED, 45},
        {"unknown issuer", kBadCertificate, GNUTLS_CERT_INVALID | GNUTLS_CERT_SIGNER_NOT_FOUND, 48},
        {"wrong name", kBadCertificate, GNUTLS_CERT_INVALID | GNUTLS_CERT_UNEXPECTED_OWNER, 42},
        {"revoked", kBadCertificate, GNUTLS_CERT_INVALID | GNUTLS_CERT_REVOKED, 44},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(alertForFailedHandshake(c.libraryAlert, c.verifyStatus), c.sent);
    }
}

} // namespace
} // namespace nalo::transport
