// Graceful shutdown under repetition: every ConnectionShutdown must reach
// SHUTDOWN_COMPLETE within the closing period, not just most of them.
#include "tests/transport_core/loopbackFixture.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

using namespace transport_test;

namespace {

// Enough connections (over both parameters) to catch a one-in-a-hundred
// miss. They run in batches: each graceful close waits out a closing period
// (3 PTO, ~80 ms on loopback) because our peer answers a CONNECTION_CLOSE
// with silence, so one at a time would take half a minute.
constexpr int kRounds = 150; // per parameter: 300 in all
constexpr int kParallel = 10;
// A broken build stops after this many misses rather than waiting out each.
constexpr int kMaxStalls = 3;
// The closing period is capped at 2 s; anything past this is a lost deadline
// or a lost delivery, not a slow peer.
constexpr std::chrono::seconds kShutdownBound{5};

// One connection's progress, written by its callback.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    bool shutdownComplete = false;
    int shutdownCompletes = 0;

    static QUIC_STATUS QUIC_API onEvent(HQUIC, void* context, QUIC_CONNECTION_EVENT* event)
    {
        auto* self = static_cast<Progress*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (event->Type == QUIC_CONNECTION_EVENT_CONNECTED) self->connected = true;
        if (event->Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE) {
            self->shutdownComplete = true;
            ++self->shutdownCompletes;
        }
        self->changed.notify_all();
        return QUIC_STATUS_SUCCESS;
    }

    template <class Pred>
    bool waitFor(std::chrono::milliseconds limit, Pred pred)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, pred);
    }
};

// One registration and configuration for all rounds: loading trust per
// connection would dominate the run time.
class ClientContext {
public:
    // sharedRegistration: run on the server's workers (null: a registration of our own).
    ClientContext(const std::string& caFile, HQUIC sharedRegistration) : registration_(sharedRegistration)
    {
        QUIC_REGISTRATION_CONFIG regConfig{"stress-client", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
        if (registration_ == nullptr) {
            if (QUIC_FAILED(api()->RegistrationOpen(&regConfig, &registration_)))
                throw std::runtime_error("RegistrationOpen");
            ownsRegistration_ = true;
        }
        QUIC_BUFFER alpn{uint32_t(std::strlen(kAlpn)), (uint8_t*)kAlpn};
        QUIC_SETTINGS settings{};
        if (QUIC_FAILED(api()->ConfigurationOpen(registration_, &alpn, 1, &settings, sizeof(settings),
                                                 nullptr, &configuration_)))
            throw std::runtime_error("ConfigurationOpen");
        QUIC_CREDENTIAL_CONFIG cred{};
        cred.Type = QUIC_CREDENTIAL_TYPE_NONE;
        cred.Flags = QUIC_CREDENTIAL_FLAG_CLIENT | QUIC_CREDENTIAL_FLAG_SET_CA_CERTIFICATE_FILE;
        cred.CaCertificateFile = caFile.c_str();
        if (QUIC_FAILED(api()->ConfigurationLoadCredential(configuration_, &cred)))
            throw std::runtime_error("ConfigurationLoadCredential");
    }
    ~ClientContext()
    {
        api()->ConfigurationClose(configuration_);
        if (ownsRegistration_) api()->RegistrationClose(registration_);
    }
    ClientContext(const ClientContext&) = delete;
    ClientContext& operator=(const ClientContext&) = delete;

    HQUIC registration() const { return registration_; }
    HQUIC configuration() const { return configuration_; }

private:
    HQUIC registration_ = nullptr;
    HQUIC configuration_ = nullptr;
    bool ownsRegistration_ = false;
};

// Parameter: whether client and server connections share one registration's
// workers (then both ends of a connection may be served by one loop thread).
class ShutdownStress : public ::testing::TestWithParam<bool> {};

TEST_P(ShutdownStress, EveryGracefulShutdownCompletes)
{
    EchoServer server;
    ClientContext client(server.caFile(), GetParam() ? server.registration() : nullptr);
    std::string stalled;
    int stalls = 0;
    for (int batch = 0; batch < kRounds / kParallel && stalls < kMaxStalls; ++batch) {
        std::array<Progress, kParallel> progress;
        std::array<HQUIC, kParallel> connections{};
        for (int i = 0; i < kParallel; ++i) {
            ASSERT_EQ(api()->ConnectionOpen(client.registration(), &Progress::onEvent, &progress[i],
                                            &connections[i]),
                      QUIC_STATUS_SUCCESS);
            ASSERT_EQ(api()->ConnectionStart(connections[i], client.configuration(), QUIC_ADDRESS_FAMILY_INET,
                                             "127.0.0.1", server.port()),
                      QUIC_STATUS_PENDING);
        }
        bool allConnected = true;
        for (auto& p : progress) allConnected = p.waitFor(kWait, [&] { return p.connected; }) && allConnected;
        if (allConnected) {
            for (HQUIC connection : connections)
                api()->ConnectionShutdown(connection, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
            for (int i = 0; i < kParallel; ++i) {
                Progress& p = progress[i];
                if (!p.waitFor(kShutdownBound, [&] { return p.shutdownComplete; })) {
                    ++stalls;
                    stalled += " " + std::to_string(batch * kParallel + i);
                }
            }
        }
        // Close ends a stalled connection at once, so one miss does not hide the next.
        for (HQUIC connection : connections) api()->ConnectionClose(connection);
        ASSERT_TRUE(allConnected) << "batch " << batch;
        for (auto& p : progress) {
            std::lock_guard<std::mutex> lock(p.mutex);
            EXPECT_EQ(p.shutdownCompletes, 1) << "batch " << batch;
        }
    }
    EXPECT_EQ(stalls, 0) << "no SHUTDOWN_COMPLETE within " << kShutdownBound.count() << " s for connections"
                         << stalled;
}

INSTANTIATE_TEST_SUITE_P(Registrations, ShutdownStress, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "SharedWithServer" : "OwnRegistration";
                         });

} // namespace
