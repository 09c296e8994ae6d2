// A program that links the client library holds one transport: the table it
// opens with MsQuicOpenVersion is the library's own, so a global setting set
// through it (a benchmark's congestion controller, an app's timeouts) reaches
// the client's connections. A second, private copy of the transport would
// keep its own settings and the client would never see them.
#include "tests/client_e2e/e2eSupport.h"
#include "tests/support/clientStateWatcher.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>

namespace nalo::client_e2e {
namespace {

using testsupport::StateWatcher;

using quicclient::client::ConnectionState;

// Short enough that a connection left idle ends well within the bound below,
// far shorter than every default (30 s) a private copy would keep.
constexpr uint64_t kGlobalIdleTimeoutMs = 500;
constexpr std::chrono::milliseconds kIdleEndBound{10000};

// The program's own API table; it puts the global settings back as it found
// them, so later tests in the same process keep the defaults.
class ProcessApi {
public:
    ProcessApi()
    {
        if (QUIC_FAILED(MsQuicOpenVersion(QUIC_API_VERSION_2, reinterpret_cast<const void**>(&api_)))) {
            api_ = nullptr;
            return;
        }
        uint32_t size = sizeof saved_;
        hasSaved_ = QUIC_SUCCEEDED(api_->GetParam(nullptr, QUIC_PARAM_GLOBAL_SETTINGS, &size, &saved_));
    }
    ~ProcessApi()
    {
        if (api_ == nullptr) return;
        if (hasSaved_) api_->SetParam(nullptr, QUIC_PARAM_GLOBAL_SETTINGS, sizeof saved_, &saved_);
        MsQuicClose(api_);
    }
    ProcessApi(const ProcessApi&) = delete;
    ProcessApi& operator=(const ProcessApi&) = delete;

    const QUIC_API_TABLE* table() const { return api_; }
    bool hasSaved() const { return hasSaved_; }

private:
    const QUIC_API_TABLE* api_ = nullptr;
    QUIC_SETTINGS saved_{};
    bool hasSaved_ = false;
};

std::string objectHolding(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "(unknown)";
    return info.dli_fname;
}

TEST(OneTransport, TheProgramsTableIsTheLibrarys)
{
    ProcessApi api;
    ASSERT_NE(api.table(), nullptr);
    const std::string holder = objectHolding(api.table());
    EXPECT_NE(holder.find("libNaloQuicClientLib.so"), std::string::npos)
        << "the API table this program opened lives in " << holder;
}

TEST(OneTransport, AGlobalSettingReachesTheClientsConnections)
{
    ProcessApi api;
    ASSERT_NE(api.table(), nullptr);
    ASSERT_TRUE(api.hasSaved());
    QUIC_SETTINGS settings;
    std::memset(&settings, 0, sizeof settings);
    settings.IsSet.IdleTimeoutMs = 1;
    settings.IdleTimeoutMs = kGlobalIdleTimeoutMs;
    ASSERT_TRUE(QUIC_SUCCEEDED(
        api.table()->SetParam(nullptr, QUIC_PARAM_GLOBAL_SETTINGS, sizeof settings, &settings)));

    // The server keeps a long idle timeout: only the client's own setting
    // can end the connection early (each end takes the smaller of the two).
    auto server = startMediaServer(30000);
    ASSERT_NE(server, nullptr);
    auto client = makeClient(Role::Player);
    ASSERT_NE(client, nullptr);
    auto watcher = StateWatcher::watch(*client);
    ASSERT_TRUE(connectAndWait(*client, server->port()));
    const std::optional<StateWatcher::Change> failed =
        watcher->waitFor(ConnectionState::Failed, kIdleEndBound);
    ASSERT_TRUE(failed.has_value()) << "the client's connection kept its own idle timeout";
    EXPECT_EQ(failed->failure.status, QUIC_STATUS_CONNECTION_IDLE);
}

} // namespace
} // namespace nalo::client_e2e
