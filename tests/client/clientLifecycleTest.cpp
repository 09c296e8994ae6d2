// NaloQuicClient lifecycle: roles and their ALPN lists, the settings and
// credentials, initialization failures, teardown order.

#include <cstring>

#include "clientFixture.h"

namespace clienttest {
namespace {

using quicclient::client::NaloQuicClient;

class ClientLifecycleTest : public ClientFixture {};

TEST_F(ClientLifecycleTest, AlpnCountIsFive)
{
    EXPECT_EQ(AlpnCount, 5u);
}

// The roles string drives the setters in order, and the last one called decides the fifth name:
// "ckp" calls CG, Kinect, then Player and ends in "player", while "pkc" ends in "cg". With no
// setter at all the client offers "player".
TEST_F(ClientLifecycleTest, EachRoleOffersItsAlpnListLast)
{
    struct Case {
        const char* roles; // setters called before initialize, in order
        const char* last;
    };
    const Case cases[] = {{"", "player"}, {"p", "player"},   {"k", "kinect"},
                          {"c", "cg"},    {"ckp", "player"}, {"pkc", "cg"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.roles);
        // The fake lives through the whole loop, so without this the at(0) below would keep
        // returning the first case's ConfigurationOpen.
        fake.clearCalls();
        makeClient();
        NaloQuicClient* self = client.get();
        for (const char* r = c.roles; *r; ++r) {
            NaloQuicClient* returned = *r == 'p'   ? client->setClientAsPlayer()
                                       : *r == 'k' ? client->setClientAsKinect()
                                                   : client->setClientAsCG();
            // Each setter hands back the client itself, which is what lets calls be chained.
            EXPECT_EQ(returned, self);
        }
        ASSERT_TRUE(client->initialize());
        const FakeCall open = fake.callsOf("ConfigurationOpen").at(0);
        EXPECT_EQ(open.count, 5u);
        EXPECT_EQ(open.alpns, (std::vector<std::string>{"h3-29", "hq-29", "h3", "h2", c.last}));
        StdoutCapture out;
        client.reset();
    }
}

TEST_F(ClientLifecycleTest, InitializeOpensVersionTwoWithTheExactSettingsAndCredentials)
{
    makeClient();
    StdoutCapture out;
    ASSERT_TRUE(client->initialize());
    EXPECT_EQ(out.take(), "");
    EXPECT_EQ(fake.callNames(),
              (std::vector<std::string>{"MsQuicOpenVersion", "RegistrationOpen", "ConfigurationOpen",
                                        "ConfigurationLoadCredential"}));
    // FakeCall reuses general fields: count is the requested version here and the number of ALPNs
    // for ConfigurationOpen; flags is the execution profile for RegistrationOpen and the settings
    // size for ConfigurationOpen.
    EXPECT_EQ(fake.callsOf("MsQuicOpenVersion").at(0).count, 2u);
    const FakeCall reg = fake.callsOf("RegistrationOpen").at(0);
    EXPECT_EQ(reg.text, "arvr");
    EXPECT_EQ(reg.flags, static_cast<uint64_t>(QUIC_EXECUTION_PROFILE_LOW_LATENCY));

    const FakeCall config = fake.callsOf("ConfigurationOpen").at(0);
    EXPECT_EQ(config.flags, sizeof(QUIC_SETTINGS));
    EXPECT_EQ(config.context, nullptr);
    QUIC_SETTINGS expected;
    // Cleared as raw memory because the memcmp below compares every byte, padding and untouched
    // fields included.
    std::memset(&expected, 0, sizeof expected);
    // msquic ignores a settings field whose IsSetFlags bit is clear, so the bit and the stream
    // count have to be set together.
    expected.IsSetFlags = 0x40000;
    expected.PeerBidiStreamCount = 20000;
    EXPECT_EQ(config.settings.IsSetFlags, 0x40000u);
    EXPECT_EQ(config.settings.PeerBidiStreamCount, 20000);
    EXPECT_EQ(std::memcmp(&config.settings, &expected, sizeof expected), 0)
        << "a field other than the two is set";

    const FakeCall cred = fake.callsOf("ConfigurationLoadCredential").at(0);
    QUIC_CREDENTIAL_CONFIG expectedCred;
    std::memset(&expectedCred, 0, sizeof expectedCred);
    expectedCred.Type = QUIC_CREDENTIAL_TYPE_NONE;
    expectedCred.Flags = QUIC_CREDENTIAL_FLAG_CLIENT;
    EXPECT_EQ(std::memcmp(&cred.credential, &expectedCred, sizeof expectedCred), 0);
    EXPECT_EQ(cred.handle, config.handle);
    // The client must expose the very table that the loader's open function handed out, not a
    // copy.
    EXPECT_EQ(client->getMsQuic(), fake.table());
}

TEST_F(ClientLifecycleTest, RealtimeModeAddsTheControllerAndTheShortQueueToTheSameSettings)
{
    makeClient();
    client->setRealtimeMode(true);
    ASSERT_TRUE(client->initialize());
    EXPECT_EQ(fake.callNames(),
              (std::vector<std::string>{"MsQuicOpenVersion", "RegistrationOpen", "ConfigurationOpen",
                                        "SetParam", "ConfigurationLoadCredential"}));
    const FakeCall config = fake.callsOf("ConfigurationOpen").at(0);
    QUIC_SETTINGS expected;
    std::memset(&expected, 0, sizeof expected);
    // Realtime mode keeps the normal bit and adds one more, 0x40000 | 0x20000 = 0x60000, so the
    // stream count still applies next to the congestion controller.
    expected.IsSetFlags = 0x40000 | 0x20000;
    expected.PeerBidiStreamCount = 20000;
    expected.CongestionControlAlgorithm = QUIC_CONGESTION_CONTROL_ALGORITHM_BBR;
    EXPECT_EQ(std::memcmp(&config.settings, &expected, sizeof expected), 0);
    const FakeCall shortQueue = fake.callsOf("SetParam").at(0);
    EXPECT_EQ(shortQueue.handle, config.handle);
    // For SetParam the fake keeps the parameter id in count.
    EXPECT_EQ(shortQueue.count, uint32_t(QUIC_PARAM_CONFIGURATION_SHORT_QUEUE));
    EXPECT_EQ(shortQueue.bytes, std::vector<uint8_t>{TRUE});
}

TEST_F(ClientLifecycleTest, RealtimeModeOffLeavesTheSettingsAsTheyWere)
{
    makeClient();
    // The last call wins: switching the mode on and off again before initialize must leave neither
    // the extra settings bit nor a SetParam call.
    client->setRealtimeMode(true)->setRealtimeMode(false);
    ASSERT_TRUE(client->initialize());
    EXPECT_TRUE(fake.callsOf("SetParam").empty());
    EXPECT_EQ(fake.callsOf("ConfigurationOpen").at(0).settings.IsSetFlags, 0x40000u);
}

TEST_F(ClientLifecycleTest, ARoleChosenAfterInitializeChangesNothing)
{
    makeClient();
    ASSERT_TRUE(client->initialize());
    // The ALPN list is handed over once, in initialize. A later setter neither reopens the
    // configuration nor alters the list already given.
    client->setClientAsCG();
    EXPECT_EQ(fake.callsOf("ConfigurationOpen").size(), 1u);
    EXPECT_EQ(fake.callsOf("ConfigurationOpen").at(0).alpns.back(), "player");
}

// Each case fails one step, and the teardown list holds the steps before it in reverse. If
// ConfigurationOpen fails, the registration and the table exist, so RegistrationClose and
// MsQuicClose follow; if MsQuicOpenVersion fails there is no table and nothing to close.
TEST_F(ClientLifecycleTest, InitializationFailuresPrintAndCloseWhatWasOpened)
{
    struct Case {
        const char* failing;
        const char* printed;
        std::vector<std::string> teardown;
    };
    const Case cases[] = {
        {"MsQuicOpenVersion", "\nMsQuicOpen Failed\n", {}},
        {"RegistrationOpen", "\nFailed MsQuic RegistrationOpen\n", {"MsQuicClose"}},
        {"ConfigurationOpen", "\nFailed ConfigurationOpen\n", {"RegistrationClose", "MsQuicClose"}},
        {"ConfigurationLoadCredential",
         "\nFailed ConfigurationLoadCredential\n",
         {"ConfigurationClose", "RegistrationClose", "MsQuicClose"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        // The injected status stays until it is overwritten. It is set back at the end of the
        // round, or the RegistrationOpen case would already stop at MsQuicOpenVersion.
        fake.setStatus(c.failing, QUIC_STATUS_INTERNAL_ERROR);
        makeClient();
        {
            StdoutCapture out;
            EXPECT_FALSE(client->initialize());
            EXPECT_EQ(out.take(), c.printed);
        }
        // The HTTP agent and helpers exist anyway; the channel calls refuse.
        EXPECT_STREQ(client->requestHttp3("h", "/", 1), "TOBEIMPLEMENTED");
        {
            StdoutCapture out;
            EXPECT_FALSE(client->connect("127.0.0.1", 4433));
        }
        // Drops the calls made by initialize, so that callNames below holds the destructor's calls
        // alone. The expected closes therefore happen at destruction and not inside the failed
        // initialize.
        fake.clearCalls();
        {
            StdoutCapture out;
            client.reset();
            EXPECT_EQ(out.take(), "Destroying NaloQuicClient...\nNaloQuicClient destroyed\n");
        }
        EXPECT_EQ(fake.callNames(), c.teardown);
        fake.setStatus(c.failing, QUIC_STATUS_SUCCESS);
    }
}

// With false passed to makeClient, initialize still succeeds, yet connect, send and openStream
// report false. The empty call list at the end covers the whole life of the client, its
// destruction included.
TEST_F(ClientLifecycleTest, WithoutQuicNothingTouchesTheTransportAndChannelCallsReportFalse)
{
    makeClient(false);
    {
        StdoutCapture out;
        EXPECT_TRUE(client->initialize());
        EXPECT_EQ(out.take(), "");
    }
    {
        StdoutCapture out;
        EXPECT_FALSE(client->connect("127.0.0.1", 4433));
        // connect announces itself before it finds that it can't go on, so the line is printed
        // although the result is false.
        EXPECT_EQ(out.take(), "Connecting...\n");
    }
    const uint8_t byte = 1;
    EXPECT_FALSE(client->send(&byte, 1, 0, "vid_"));
    uint8_t mutableByte = 1;
    EXPECT_FALSE(client->send(&mutableByte, 1, 0));
    EXPECT_FALSE(client->openStream("vid_"));
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(client->getNumQuicConnections(), 3400u);
    logs.clear();
    {
        StdoutCapture out;
        client.reset();
        EXPECT_EQ(out.take(), "Destroying NaloQuicClient...\nNaloQuicClient destroyed\n");
    }
    EXPECT_EQ(logs.of("NaloQuicClient"), (std::vector<std::string>{"Closing connections"}));
    EXPECT_TRUE(fake.calls().empty());
}

// The order follows ownership: the configuration hangs off the registration, and both need the
// table. The fake notes a violation if a registration closes with children open or the table
// closes with handles open.
TEST_F(ClientLifecycleTest, DestroyingAnIdleClientClosesConfigurationRegistrationTableInOrder)
{
    makeClient();
    ASSERT_TRUE(client->initialize());
    fake.clearCalls();
    logs.clear();
    {
        StdoutCapture out;
        client.reset();
        EXPECT_EQ(out.take(), "Destroying NaloQuicClient...\nNaloQuicClient destroyed\n");
    }
    EXPECT_EQ(fake.callNames(),
              (std::vector<std::string>{"ConfigurationClose", "RegistrationClose", "MsQuicClose"}));
    EXPECT_EQ(logs.of("NaloQuicClient"), (std::vector<std::string>{"Closing connections"}));
}

TEST_F(ClientLifecycleTest, DestroyingAConnectedClientEndsTheConnectionBeforeTheRuntime)
{
    const HQUIC handle = connectedClient();
    StdoutCapture sendOut;
    ASSERT_TRUE(client->openStream("vid_"));
    sendOut.take();
    // Taken before the reset, because afterwards there is no client left to ask; the address is
    // needed to match the connection's own log line.
    const auto* connection = client->getConnection();
    fake.clearCalls();
    logs.clear();
    {
        StdoutCapture out;
        client.reset();
    }
    const auto names = fake.callNames();
    const std::vector<std::string> tail{"ConnectionClose", "ConfigurationClose", "RegistrationClose",
                                        "MsQuicClose"};
    // At least five calls: the shutdown in front and the four of the tail. This also keeps front()
    // and end() - 4 valid. Calls between them, such as those for the open stream, are left
    // unpinned.
    ASSERT_GE(names.size(), tail.size() + 1);
    EXPECT_EQ(names.front(), "ConnectionShutdown");
    EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()), tail);
    // Counted by handle, so a second close of the same connection would show here.
    EXPECT_EQ(fake.countOf("ConnectionClose", handle), 1u);
    EXPECT_EQ(logs.of("NaloQuicClient").front(), "Closing connections");
    EXPECT_EQ(logs.count("NaloQuicConnection", withAddress(connection, "Destroying NaloQuicConnection")), 1u);
}

} // namespace
} // namespace clienttest
