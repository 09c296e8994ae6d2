#pragma once

// When and how the client connects again by itself after losing an
// established connection (NaloQuicClient::setReconnectPolicy). Off by
// default: without a policy a lost connection stays Failed, as it always has.
//
// The waits between attempts grow from initialBackoffMs by backoffMultiplier
// up to maxBackoffMs, each spread at random by +-jitter (a share of the wait)
// so that many phones dropped by one network event do not return in step.

#include <cstdint>

#include "nalo/export.h"
#include "quicclient/connection/connectionHealth.h"

namespace quicclient::client {

struct ReconnectPolicy {
    bool enabled = false;
    uint32_t maxAttempts = 5;        // per loss; after the last failed one the state is Failed
    uint32_t initialBackoffMs = 100; // before the first attempt
    double backoffMultiplier = 2.0;  // each further wait is this many times the one before
    uint32_t maxBackoffMs = 5000;    // ceiling of a wait (before the jitter)
    double jitter = 0.2;             // 0..1: each wait is spread by up to this share either way
};

// The wait before attempt (1-based) of a loss; unitRandom in [0, 1) picks
// the point within the jitter band (0.5: none).
NALO_EXPORT uint32_t reconnectBackoffMs(const ReconnectPolicy& policy, uint32_t attempt, double unitRandom);

// Whether a connection that ended with this failure is worth connecting
// again. Losses of the network (idle timeout, no answer, unreachable) and a
// server that closed without an error code (it stopped or restarted) are; a
// refusal is not: a TLS, certificate or ALPN failure, a server that refused
// the connection, or a close by the server's application with an error code.
NALO_EXPORT bool isReconnectable(const ConnectionFailure& failure);

} // namespace quicclient::client
