// A client that starts a thousand handshakes and abandons each once its
// Initial has left: the server accepts them, sends its flight to a port that
// is gone, and must let every one of them go on its handshake or idle
// timeout (a few get as far as completing before their client vanishes)
// while a well-behaved client connects and streams as usual.
#include "tests/hostile/hostileSupport.h"

#include <msquic.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace nalo::hostile {
namespace {

QUIC_STATUS QUIC_API ignoreEvents(HQUIC, void*, QUIC_CONNECTION_EVENT*)
{
    return QUIC_STATUS_SUCCESS;
}

TEST(AbandonedHandshakes, ThousandHalfOpenConnectionsDrainAndOthersStillConnect)
{
    constexpr int kConnections = 1000;
    auto server = startMediaServer();
    ASSERT_TRUE(server);

    const QUIC_API_TABLE* api = nullptr;
    ASSERT_TRUE(QUIC_SUCCEEDED(MsQuicOpenVersion(QUIC_API_VERSION_2, reinterpret_cast<const void**>(&api))));
    HQUIC registration = nullptr;
    ASSERT_TRUE(QUIC_SUCCEEDED(api->RegistrationOpen(nullptr, &registration)));
    static const char kRole[] = "player";
    QUIC_BUFFER alpn{sizeof kRole - 1, reinterpret_cast<uint8_t*>(const_cast<char*>(kRole))};
    HQUIC configuration = nullptr;
    ASSERT_TRUE(
        QUIC_SUCCEEDED(api->ConfigurationOpen(registration, &alpn, 1, nullptr, 0, nullptr, &configuration)));
    QUIC_CREDENTIAL_CONFIG credentials;
    std::memset(&credentials, 0, sizeof credentials);
    credentials.Type = QUIC_CREDENTIAL_TYPE_NONE;
    credentials.Flags = QUIC_CREDENTIAL_FLAG_CLIENT;
    ASSERT_TRUE(QUIC_SUCCEEDED(api->ConfigurationLoadCredential(configuration, &credentials)));

    // In batches, so the server holds many half-open handshakes at once.
    constexpr int kBatch = 100;
    size_t peak = 0;
    for (int done = 0; done < kConnections; done += kBatch) {
        std::vector<HQUIC> batch;
        for (int i = 0; i < kBatch; ++i) {
            HQUIC connection = nullptr;
            ASSERT_TRUE(
                QUIC_SUCCEEDED(api->ConnectionOpen(registration, ignoreEvents, nullptr, &connection)));
            batch.push_back(connection);
            ASSERT_TRUE(QUIC_SUCCEEDED(api->ConnectionStart(
                connection, configuration, QUIC_ADDRESS_FAMILY_INET, "127.0.0.1", server->port())));
        }
        // Each start (and its Initial) runs before the silent close queued
        // after it: the sockets go away with nothing more said.
        for (HQUIC connection : batch) {
            api->ConnectionShutdown(connection, QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT, 0);
            api->ConnectionClose(connection);
        }
        peak = std::max(peak, server->connectionCount());
    }
    api->ConfigurationClose(configuration);
    api->RegistrationClose(registration);
    MsQuicClose(api);

    const size_t halfOpen = server->connectionCount();
    EXPECT_TRUE(wellBehavedEcho(server->port())) << "while " << halfOpen << " are half open";
    std::printf("abandoned handshakes: %d started, %zu still open on the server once all were abandoned\n",
                kConnections, std::max(peak, halfOpen));
    EXPECT_TRUE(drainsToZero(*server));
    EXPECT_TRUE(wellBehavedEcho(server->port()));
}

} // namespace
} // namespace nalo::hostile
