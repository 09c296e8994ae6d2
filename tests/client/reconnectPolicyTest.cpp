// The reconnect policy's pure parts: the wait before each attempt (growth,
// ceiling, jitter band) and which ends of a connection are worth a reconnect.

#include <gtest/gtest.h>

#include <string>

#include "quicclient/client/reconnectPolicy.h"

namespace clienttest {
namespace {

using quicclient::client::ConnectionFailure;
using quicclient::client::isReconnectable;
using quicclient::client::reconnectBackoffMs;
using quicclient::client::ReconnectPolicy;

// The jitter argument is a fraction of the wait, so 0.2 allows 20 percent either way and 0 makes
// the wait exact.
ReconnectPolicy policy(uint32_t initialMs, double multiplier, uint32_t ceilingMs, double jitter)
{
    ReconnectPolicy p;
    p.enabled = true;
    p.initialBackoffMs = initialMs;
    p.backoffMultiplier = multiplier;
    p.maxBackoffMs = ceilingMs;
    p.jitter = jitter;
    return p;
}

// The random draw is a field of the case, from 0.0 to 1.0, so each expected wait is one exact
// number. Attempts count from 1: attempt 1 waits the initial backoff, with no growth yet.
struct BackoffCase {
    const char* name;
    ReconnectPolicy policy;
    uint32_t attempt;
    double unitRandom;
    uint32_t expectedMs;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BackoffCase; failures then show the case name instead of raw bytes.
void PrintTo(const BackoffCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReconnectBackoff : public ::testing::TestWithParam<BackoffCase> {};

TEST_P(ReconnectBackoff, GrowsToTheCeilingWithinTheJitterBand)
{
    const BackoffCase& c = GetParam();
    EXPECT_EQ(reconnectBackoffMs(c.policy, c.attempt, c.unitRandom), c.expectedMs);
}

INSTANTIATE_TEST_SUITE_P(
    Policy, ReconnectBackoff,
    ::testing::Values(BackoffCase{"FirstIsInitial", policy(100, 2, 5000, 0), 1, 0.9, 100},
                      BackoffCase{"ThirdIsFourTimes", policy(100, 2, 5000, 0), 3, 0.1, 400},
                      BackoffCase{"CappedAtTheCeiling", policy(100, 2, 5000, 0), 30, 0.5, 5000},
                      BackoffCase{"JitterMiddleIsExact", policy(1000, 2, 5000, 0.2), 1, 0.5, 1000},
                      BackoffCase{"JitterLowEdge", policy(1000, 2, 5000, 0.2), 1, 0.0, 800},
                      BackoffCase{"JitterHighEdge", policy(1000, 2, 5000, 0.2), 1, 1.0, 1200},
                      BackoffCase{"JitterAppliesAfterTheCap", policy(1000, 2, 2000, 0.5), 9, 1.0, 3000},
                      BackoffCase{"MultiplierBelowOneDoesNotShrink", policy(300, 0.5, 5000, 0), 4, 0.5, 300},
                      BackoffCase{"ZeroInitialIsImmediate", policy(0, 2, 5000, 0.3), 5, 1.0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct EndCase {
    const char* name;
    ConnectionFailure failure;
    bool reconnectable;
};

void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

// Only the status is set; errorCode and closedByPeer keep the defaults of ConnectionFailure.
ConnectionFailure byTransport(QUIC_STATUS status)
{
    ConnectionFailure f;
    f.status = status;
    return f;
}

// The status equals that of the StatelessReset case, so only errorCode and closedByPeer can tell
// the two kinds of end apart.
ConnectionFailure byServerApp(uint64_t code)
{
    ConnectionFailure f;
    f.status = QUIC_STATUS_ABORTED;
    f.errorCode = code;
    f.closedByPeer = true;
    return f;
}

class ReconnectWorth : public ::testing::TestWithParam<EndCase> {};

TEST_P(ReconnectWorth, NetworkLossesYesRefusalsNo)
{
    EXPECT_EQ(isReconnectable(GetParam().failure), GetParam().reconnectable);
}

// QUIC_STATUS_ABORTED alone does not decide: it is worth a reconnect without a peer close or with
// peer code 0, but not with peer code 42. Case names become test names, so they must be unique
// here and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Policy, ReconnectWorth,
    ::testing::Values(EndCase{"IdleTimeout", byTransport(QUIC_STATUS_CONNECTION_IDLE), true},
                      EndCase{"PeerSilent", byTransport(QUIC_STATUS_CONNECTION_TIMEOUT), true},
                      EndCase{"Unreachable", byTransport(QUIC_STATUS_UNREACHABLE), true},
                      EndCase{"StatelessReset", byTransport(QUIC_STATUS_ABORTED), true},
                      EndCase{"ServerGoodbye", byServerApp(0), true},
                      EndCase{"ServerAppErrorCode", byServerApp(42), false},
                      EndCase{"ServerRefused", byTransport(QUIC_STATUS_CONNECTION_REFUSED), false},
                      EndCase{"AlpnRefused", byTransport(QUIC_STATUS_ALPN_NEG_FAILURE), false},
                      EndCase{"NoApplicationProtocolAlert", byTransport(QUIC_STATUS_TLS_ALERT(120)), false},
                      EndCase{"UntrustedCertificate", byTransport(QUIC_STATUS_CERT_UNTRUSTED_ROOT), false},
                      EndCase{"HandshakeFailure", byTransport(QUIC_STATUS_HANDSHAKE_FAILURE), false},
                      EndCase{"VersionNegotiation", byTransport(QUIC_STATUS_VER_NEG_ERROR), false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace clienttest
