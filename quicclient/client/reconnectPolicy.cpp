/*
 * Decides whether a lost connection should be tried again and how long to wait before a given
 * attempt. Neither function keeps state, so the caller counts the attempts and supplies the random
 * number.
 */
#include "quicclient/client/reconnectPolicy.h"

#include <algorithm>
#include <cmath>

namespace quicclient::client {

uint32_t reconnectBackoffMs(const ReconnectPolicy& policy, uint32_t attempt, double unitRandom)
{
    const double multiplier = std::max(1.0, policy.backoffMultiplier);
    const double ceiling = static_cast<double>(policy.maxBackoffMs);
    double wait = static_cast<double>(policy.initialBackoffMs);
    // Attempts 0 and 1 both get the initial wait; with the default policy attempt 3 gives 100 * 2
    // * 2 = 400 ms.
    for (uint32_t i = 1; i < attempt && wait < ceiling; ++i) {
        wait *= multiplier;
    }
    wait = std::min(wait, ceiling);
    const double jitter = std::clamp(policy.jitter, 0.0, 1.0);
    const double unit = std::clamp(unitRandom, 0.0, 1.0);
    // Maps 0..1 onto -1..1, so 400 ms with jitter 0.2 becomes 320 to 480. This follows the
    // ceiling, so a wait can exceed maxBackoffMs.
    wait *= 1.0 + jitter * (2.0 * unit - 1.0);
    return static_cast<uint32_t>(std::lround(std::max(0.0, wait)));
}

bool isReconnectable(const ConnectionFailure& failure)
{
    if (failure.closedByPeer) {
        // The server's application said why it ended the connection.
        return failure.errorCode.value_or(0) == 0;
    }
    const QUIC_STATUS status = failure.status;
    if (status >= QUIC_STATUS_TLS_ERROR_BASE) {
        return false; // a TLS alert or a certificate verdict
    }
    switch (status) {
    case QUIC_STATUS_TLS_ERROR:
    case QUIC_STATUS_ALPN_NEG_FAILURE:
    case QUIC_STATUS_CONNECTION_REFUSED:
    case QUIC_STATUS_VER_NEG_ERROR:
    case QUIC_STATUS_HANDSHAKE_FAILURE:
    case QUIC_STATUS_INVALID_PARAMETER:
    case QUIC_STATUS_INVALID_ADDRESS:
    case QUIC_STATUS_USER_CANCELED: return false;
    default: return true;
    }
}

} // namespace quicclient::client
