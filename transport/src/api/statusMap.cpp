/*
 * Turns the error code of a QUIC transport close into an msquic status: a few codes directly, the
 * crypto range by its TLS alert, and the rest as INTERNAL_ERROR.
 */
#include "api/statusMap.h"

namespace nalo::transport {

namespace {
// QUIC transport error codes (RFC 9000 §20.1).
constexpr uint64_t kNoError = 0x0;
constexpr uint64_t kConnectionRefused = 0x2;
constexpr uint64_t kProtocolViolation = 0xa;
constexpr uint64_t kVersionNegotiationError = 0x11;
constexpr uint64_t kCryptoErrorBase = 0x100;
// TLS alerts with their own msquic status.
constexpr uint64_t kAlertHandshakeFailure = 40;
constexpr uint64_t kAlertUserCanceled = 90;
constexpr uint64_t kAlertNoApplicationProtocol = 120;
} // namespace

QUIC_STATUS statusFromTransportError(uint64_t code)
{
    switch (code) {
    case kNoError: return QUIC_STATUS_SUCCESS;
    case kConnectionRefused: return QUIC_STATUS_CONNECTION_REFUSED;
    case kProtocolViolation: return QUIC_STATUS_PROTOCOL_ERROR;
    case kVersionNegotiationError: return QUIC_STATUS_VER_NEG_ERROR;
    default: break;
    }
    // A TLS alert travels as 0x100 plus its one-byte number: 0x178 leaves 0x78, alert 120, hence
    // ALPN_NEG_FAILURE, while 0x12a is alert 42, which has no case of its own and goes through
    // QUIC_STATUS_TLS_ALERT.
    if (code >= kCryptoErrorBase && code <= kCryptoErrorBase + 0xff) {
        uint64_t alert = code - kCryptoErrorBase;
        if (alert == kAlertUserCanceled) return QUIC_STATUS_USER_CANCELED;
        if (alert == kAlertHandshakeFailure) return QUIC_STATUS_HANDSHAKE_FAILURE;
        if (alert == kAlertNoApplicationProtocol) return QUIC_STATUS_ALPN_NEG_FAILURE;
        return QUIC_STATUS_TLS_ALERT(uint32_t(alert));
    }
    return QUIC_STATUS_INTERNAL_ERROR;
}

} // namespace nalo::transport
