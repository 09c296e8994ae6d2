// Server ticket keys (QUIC_PARAM_CONFIGURATION_TICKET_KEYS): a ticket sealed
// by one listener resumes on another whose configuration carries the same
// key, as it does on a server restarted with its key; without a shared key
// the second server falls back to a full handshake.
#include "tests/support/quic/quicHarness.h"

#include <gtest/gtest.h>

#include <cstring>

namespace nalo::transport_test {
using namespace nalo::testsupport;
namespace {

// 64 bytes is the one material length that the TicketKeyParam cases below expect to be accepted.
// Equal fill characters give equal keys.
std::string keyMaterial(char fill)
{
    return std::string(64, fill);
}

struct KeyCase {
    const char* name;
    std::string firstKey, secondKey; // empty: the listener's per-process key
    bool resumes;
};

// GoogleTest finds this through the argument's type, so it has to stay in the namespace of
// KeyCase.
void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.name;
}

class TicketKeyAcrossListeners : public ::testing::TestWithParam<KeyCase> {
protected:
    // Both servers are built alike except for the key, so a difference in resumption can only come
    // from that.
    static ServerOptions serverWith(const std::string& key)
    {
        ServerOptions server;
        server.settings.serverResumptionLevel(QUIC_SERVER_RESUME_ONLY);
        server.behaviour.sendTicket = true;
        server.ticketKey = key;
        return server;
    }

    // Two harnesses stand for two separate servers, each with its own log; an event of the first
    // cannot satisfy a wait on the second.
    Harness first_, second_;
};

// Gets a ticket from the first server, closes that connection, then offers the ticket to the
// second server and checks on both ends whether the session was resumed.
TEST_P(TicketKeyAcrossListeners, ResumesOnlyWithTheSameKey)
{
    const uint16_t firstPort = first_.startServer(serverWith(GetParam().firstKey));
    const uint16_t secondPort = second_.startServer(serverWith(GetParam().secondKey));

    TestConnection* initial = first_.connect(first_.clientConfiguration(), firstPort);
    ASSERT_TRUE(first_.log().waitFor(initial, QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED))
        << describe(first_.log().all());
    // Kept as a separate copy, because it is used after the connection that received it has shut
    // down.
    const std::string ticket = initial->lastTicket();
    ASSERT_FALSE(ticket.empty());
    initial->shutdown();
    ASSERT_TRUE(first_.log().waitFor(initial, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE));

    TestConnection* resumed = second_.newClient();
    // Has to happen between newClient and start: TLS offers the ticket in the client's first
    // message, so a later call would come too late for this handshake.
    ASSERT_EQ(api()->SetParam(resumed->handle(), QUIC_PARAM_CONN_RESUMPTION_TICKET,
                              static_cast<uint32_t>(ticket.size()), ticket.data()),
              QUIC_STATUS_SUCCESS);
    ASSERT_TRUE(QUIC_SUCCEEDED(resumed->start(second_.clientConfiguration(), "127.0.0.1", secondPort)));
    // A ticket the second server cannot open still connects, with a full handshake.
    ASSERT_TRUE(second_.waitConnected(resumed)) << describe(second_.log().all());
    TestConnection* serverSide = second_.waitServerConnection(0);
    ASSERT_NE(serverSide, nullptr);
    EXPECT_EQ(second_.log().first(resumed, QUIC_CONNECTION_EVENT_CONNECTED).sessionResumed,
              GetParam().resumes);
    // Both ends must agree. The client's view alone would not show whether the server reported the
    // session as resumed to its application.
    EXPECT_EQ(second_.log().first(serverSide, QUIC_CONNECTION_EVENT_CONNECTED).sessionResumed,
              GetParam().resumes);
    // The server raises a RESUMED event of its own in addition to the flag, and after a full
    // handshake it must not appear at all.
    EXPECT_EQ(second_.log().count(serverSide, QUIC_CONNECTION_EVENT_RESUMED), GetParam().resumes ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(TicketKey, TicketKeyAcrossListeners,
                         ::testing::Values(KeyCase{"SameKey", keyMaterial('k'), keyMaterial('k'), true},
                                           KeyCase{"DifferentKeys", keyMaterial('k'), keyMaterial('q'),
                                                   false},
                                           KeyCase{"PerProcessKeys", "", "", false},
                                           KeyCase{"OnlySecondKeyed", "", keyMaterial('k'), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Describes the buffer to build, not just its keys: its size is keyCount times the size of one
// key, plus extraBytes.
struct BadKeysCase {
    const char* name;
    uint32_t keyCount;
    uint8_t materialLength;
    uint32_t extraBytes; // a buffer that is not a whole number of keys
    QUIC_STATUS expected;
};

void PrintTo(const BadKeysCase& c, std::ostream* os)
{
    *os << c.name;
}

class TicketKeyParam : public ::testing::TestWithParam<BadKeysCase> {};

// Hands a server configuration one malformed or well-formed key buffer per case and checks only
// the returned status; no listener is started.
TEST_P(TicketKeyParam, RefusesWhatGnuTlsCannotUse)
{
    Harness h;
    HQUIC configuration = h.serverConfiguration(ServerOptions());
    std::vector<uint8_t> buffer(GetParam().keyCount * sizeof(QUIC_TICKET_KEY_CONFIG) + GetParam().extraBytes);
    for (uint32_t i = 0; i < GetParam().keyCount; ++i) {
        QUIC_TICKET_KEY_CONFIG key{};
        std::memset(key.Material, 0x5a, sizeof key.Material);
        // Only the stated length varies. The material array is filled completely in each case, so
        // a length of 65 is refused for the number itself.
        key.MaterialLength = GetParam().materialLength;
        // Copied bytewise because the vector holds plain bytes and promises no key object at that
        // place.
        std::memcpy(buffer.data() + i * sizeof key, &key, sizeof key);
    }
    EXPECT_EQ(api()->SetParam(configuration, QUIC_PARAM_CONFIGURATION_TICKET_KEYS,
                              static_cast<uint32_t>(buffer.size()), buffer.empty() ? nullptr : buffer.data()),
              GetParam().expected);
}

// Two well-formed keys are NOT_SUPPORTED, while wrong sizes are INVALID_PARAMETER, so a caller can
// tell an unsupported request from a malformed one. PartKey adds 3 bytes to a good key to show
// that the buffer's size is checked as well.
INSTANTIATE_TEST_SUITE_P(
    TicketKey, TicketKeyParam,
    ::testing::Values(BadKeysCase{"OneFullKey", 1, 64, 0, QUIC_STATUS_SUCCESS},
                      BadKeysCase{"ShortMaterial", 1, 32, 0, QUIC_STATUS_INVALID_PARAMETER},
                      BadKeysCase{"MaterialTooLong", 1, 65, 0, QUIC_STATUS_INVALID_PARAMETER},
                      BadKeysCase{"TwoKeys", 2, 64, 0, QUIC_STATUS_NOT_SUPPORTED},
                      BadKeysCase{"Empty", 0, 64, 0, QUIC_STATUS_INVALID_PARAMETER},
                      BadKeysCase{"PartKey", 1, 64, 3, QUIC_STATUS_INVALID_PARAMETER}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace nalo::transport_test
