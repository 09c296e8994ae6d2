// Synchronous results of API calls made wrongly or at the wrong time: the
// client code relies on these statuses rather than on crashes or silence.
#include "tests/support/quic/quicHarness.h"

#include <gtest/gtest.h>

#include <functional>

namespace nalo::transport_test {
using namespace nalo::testsupport;
namespace {

TEST(ApiErrors, OnlyVersionTwoOpens)
{
    // Starts as null so that the second check can tell whether the refused open wrote a table
    // pointer.
    const void* table = nullptr;
    EXPECT_TRUE(QUIC_FAILED(MsQuicOpenVersion(1, &table)));
    EXPECT_EQ(table, nullptr);
}

// One wrong way to start a connection: call makes the attempt and returns the status that is
// compared with expected.
struct StartCase {
    const char* name;
    std::function<QUIC_STATUS(Harness&, TestConnection*, HQUIC)> call;
    QUIC_STATUS expected;
};
// Names the case in test output (and keeps CTest names stable).
void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConnectionStartRejects : public ::testing::TestWithParam<StartCase> {};

// No server is started here: the status under test is the direct return value of the call, so no
// event has to be awaited. Each case gets its own harness and an unstarted connection, so the
// state left by one case cannot affect another.
TEST_P(ConnectionStartRejects, WithTheContractStatus)
{
    Harness h;
    HQUIC configuration = h.clientConfiguration();
    TestConnection* client = h.newClient();
    EXPECT_EQ(GetParam().call(h, client, configuration), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    ApiErrors, ConnectionStartRejects,
    ::testing::Values(
        StartCase{"PortZero",
                  [](Harness&, TestConnection* c, HQUIC cfg) { return c->start(cfg, "127.0.0.1", 0); },
                  QUIC_STATUS_INVALID_PARAMETER},
        StartCase{"NoNameNoAddress",
                  [](Harness&, TestConnection* c, HQUIC cfg) {
                      // Goes straight to the API table to pass a null server name. The port is a
                      // valid one, which leaves the missing name as the reason for the refusal.
                      return api()->ConnectionStart(c->handle(), cfg, QUIC_ADDRESS_FAMILY_UNSPEC, nullptr,
                                                    4433);
                  },
                  QUIC_STATUS_INVALID_PARAMETER},
        StartCase{"ConfigurationWithoutCredentials",
                  [](Harness& h, TestConnection* c, HQUIC) {
                      // QUIC_BUFFER carries an explicit length, not a terminator, so the 9 has to
                      // be kept in step with kTestAlpn.
                      QUIC_BUFFER alpn{9, reinterpret_cast<uint8_t*>(const_cast<char*>(kTestAlpn))};
                      tools::QuicHandle bare(api()->ConfigurationClose);
                      // The configuration is opened with an ALPN but ConfigurationLoadCredential
                      // is not called on it, which is the condition this case needs.
                      api()->ConfigurationOpen(h.registration(), &alpn, 1, nullptr, 0, nullptr, bare.out());
                      return c->start(bare.get(), "127.0.0.1", 4433);
                  },
                  QUIC_STATUS_INVALID_PARAMETER},
        StartCase{"UnknownAddressFamily",
                  [](Harness&, TestConnection* c, HQUIC cfg) { return c->start(cfg, "127.0.0.1", 443, 77); },
                  QUIC_STATUS_INVALID_PARAMETER},
        StartCase{"SecondStart",
                  [](Harness&, TestConnection* c, HQUIC cfg) {
                      // The first start puts the connection into the started state and its status
                      // is dropped; the case reports the second, identical call. Nothing has to
                      // answer on port 9 for that.
                      c->start(cfg, "127.0.0.1", 9);
                      return c->start(cfg, "127.0.0.1", 9);
                  },
                  QUIC_STATUS_INVALID_STATE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApiErrors, StreamCallsOutOfOrder)
{
    Harness h;
    const uint16_t port = h.startServer();
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    // The stream calls run on a connected client, so the refusals below come from the stream's own
    // state and arguments.
    ASSERT_TRUE(h.waitConnected(client));
    TestStream* stream = client->openStream();
    // Shutdown flags 0, graceful mixed with an abort, and an immediate close
    // that does not abort both directions are invalid, before and after start.
    const auto expectShutdownFlagsChecked = [stream](const char* when) {
        EXPECT_EQ(stream->shutdown(QUIC_STREAM_SHUTDOWN_FLAG_NONE), QUIC_STATUS_INVALID_PARAMETER) << when;
        // A graceful shutdown finishes the send direction in order while an abort drops it, so the
        // two flags contradict each other.
        EXPECT_EQ(stream->shutdown(QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL | QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND),
                  QUIC_STATUS_INVALID_PARAMETER)
            << when;
        EXPECT_EQ(
            stream->shutdown(QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND | QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE),
            QUIC_STATUS_INVALID_PARAMETER)
            << when;
    };
    expectShutdownFlagsChecked("before start");
    // PENDING means the start was accepted and its outcome follows as an event; a second start is
    // refused from here on, without waiting for that event.
    ASSERT_EQ(stream->start(), QUIC_STATUS_PENDING);
    EXPECT_EQ(stream->start(), QUIC_STATUS_INVALID_STATE); // already started
    expectShutdownFlagsChecked("after start");
    // Buffers may be NULL only with a count of 0.
    EXPECT_EQ(api()->StreamSend(stream->handle(), nullptr, 1, QUIC_SEND_FLAG_NONE, nullptr),
              QUIC_STATUS_INVALID_PARAMETER);

    // FIN ends the send direction as soon as the send is queued, so the next send is refused even
    // if "last" has not yet left. The refused one is not counted, hence one accepted send.
    ASSERT_EQ(stream->send("last", QUIC_SEND_FLAG_FIN), QUIC_STATUS_PENDING);
    EXPECT_EQ(stream->send("after fin"), QUIC_STATUS_INVALID_STATE);
    EXPECT_EQ(stream->sendsAccepted(), 1u);
}

TEST(ApiErrors, ResumptionTicketRules)
{
    Harness h;
    ServerOptions server; // resumption not enabled
    // Runs on the server's connection at CONNECTED, the point where a server would normally send
    // its ticket. The arguments are valid, so the status reflects the missing resumption level.
    server.behaviour.hook = [](TestConnection& connection, QUIC_CONNECTION_EVENT* event) {
        if (event->Type == QUIC_CONNECTION_EVENT_CONNECTED) {
            const uint8_t data[1] = {1};
            // Without a resumption level the server may not send tickets.
            EXPECT_EQ(api()->ConnectionSendResumptionTicket(connection.handle(),
                                                            QUIC_SEND_RESUMPTION_FLAG_NONE, 1, data),
                      QUIC_STATUS_INVALID_STATE);
        }
        return QUIC_STATUS_SUCCESS;
    };
    const uint16_t port = h.startServer(server);
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));

    const uint8_t data[1] = {1};
    // Clients never send tickets.
    EXPECT_EQ(
        api()->ConnectionSendResumptionTicket(client->handle(), QUIC_SEND_RESUMPTION_FLAG_NONE, 1, data),
        QUIC_STATUS_INVALID_PARAMETER);
    TestConnection* serverConn = h.waitServerConnection();
    ASSERT_NE(serverConn, nullptr);
    // Too much app data, and NULL data with a length.
    std::vector<uint8_t> big(1001, 7);
    // MsQuic allows 1000 bytes of ticket data, so 1001 is the smallest size that fails. This
    // server has no resumption level either, yet the result is INVALID_PARAMETER and not
    // INVALID_STATE: the arguments are checked before the state.
    EXPECT_EQ(api()->ConnectionSendResumptionTicket(serverConn->handle(), QUIC_SEND_RESUMPTION_FLAG_NONE,
                                                    static_cast<uint16_t>(big.size()), big.data()),
              QUIC_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(api()->ConnectionSendResumptionTicket(serverConn->handle(), QUIC_SEND_RESUMPTION_FLAG_NONE, 4,
                                                    nullptr),
              QUIC_STATUS_INVALID_PARAMETER);
}

TEST(ApiErrors, GetParamReportsTheSizeItNeeds)
{
    Harness h;
    const uint16_t port = h.startServer();
    QUIC_ADDR address{};
    // One byte cannot hold a QUIC_ADDR. The length is both input and output: it goes in as the
    // buffer size and comes back as the size needed.
    uint32_t length = 1;
    EXPECT_EQ(api()->GetParam(h.listener(), QUIC_PARAM_LISTENER_LOCAL_ADDRESS, &length, &address),
              QUIC_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, sizeof(QUIC_ADDR));
    // A listener parameter needs a handle.
    length = sizeof address;
    // With the length set back to the full size, the null handle is the remaining reason for the
    // call to fail.
    EXPECT_EQ(api()->GetParam(nullptr, QUIC_PARAM_LISTENER_LOCAL_ADDRESS, &length, &address),
              QUIC_STATUS_INVALID_PARAMETER);
    EXPECT_NE(port, 0);
}

} // namespace
} // namespace nalo::transport_test
