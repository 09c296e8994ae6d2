// A loopback QUIC server (echo) and an event-recording client, both on the
// built-in transport, for the transport's own development tests.
#pragma once

#include <msquic.h>

#include "tools/certgen/certgen.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace transport_test {

// Every wait in these tests is bounded by this.
constexpr std::chrono::seconds kWait{10};
constexpr const char* kAlpn = "nalo-test";

const QUIC_API_TABLE* api();

struct ServerOptions {
    uint16_t peerBidiStreams = 100;
    bool sendTicket = false;
    bool rejectConnections = false;
    QUIC_ADDRESS_FAMILY family = QUIC_ADDRESS_FAMILY_INET;
    std::vector<std::string> certNames{"localhost", "127.0.0.1", "::1"};
    // Start of the certificates' validity relative to now (later than now:
    // not yet valid).
    std::chrono::seconds certNotBeforeOffset = std::chrono::hours(-1);
};

// Accepts connections, echoes every stream back and closes handles from
// inside their SHUTDOWN_COMPLETE callbacks.
class EchoServer {
public:
    explicit EchoServer(const ServerOptions& options = {});
    ~EchoServer();
    uint16_t port() const { return port_; }
    // For clients that share the server's workers.
    HQUIC registration() const { return registration_; }
    const std::string& caFile() const { return certs_.caCertFile; }
    int acceptedConnections();
    std::string lastClientAlpnList();
    int resumedConnections();
    // Waits (bounded) for a resumed connection; returns its RESUMED state.
    std::string waitResumedState();
    static constexpr const char* kTicketState = "resume-state-7";

private:
    static QUIC_STATUS QUIC_API onListener(HQUIC, void*, QUIC_LISTENER_EVENT*);
    static QUIC_STATUS QUIC_API onConnection(HQUIC, void*, QUIC_CONNECTION_EVENT*);
    static QUIC_STATUS QUIC_API onStream(HQUIC, void*, QUIC_STREAM_EVENT*);

    ServerOptions options_;
    nalo::certgen::TempDirectory dir_;
    nalo::certgen::CertificateSet certs_;
    HQUIC registration_ = nullptr;
    HQUIC configuration_ = nullptr;
    HQUIC listener_ = nullptr;
    uint16_t port_ = 0;
    std::mutex mutex_;
    int accepted_ = 0;
    std::string clientAlpnList_;
    int resumed_ = 0;
    std::string resumedState_;
    bool sawResumed_ = false;
    std::condition_variable cv_;
};

struct ClientOptions {
    std::string caFile; // trusted via SET_CA_CERTIFICATE_FILE when non-empty
    bool noValidation = false;
    uint16_t peerBidiStreams = 0;
    uint64_t idleTimeoutMs = 0; // 0: default
    uint32_t keepAliveMs = 0;   // 0: off
    std::vector<uint8_t> ticket;
};

// Records connection events; the handle is closed by the destructor unless
// the test closes it first.
class RecordingClient {
public:
    explicit RecordingClient(const ClientOptions& options);
    ~RecordingClient();

    QUIC_STATUS start(const char* host, uint16_t port,
                      QUIC_ADDRESS_FAMILY family = QUIC_ADDRESS_FAMILY_UNSPEC);
    bool waitConnected();
    bool waitShutdownComplete();
    bool waitFor(const std::function<bool()>& pred);
    bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit);

    HQUIC connection() const { return connection_; }
    void closeNow();

    // Guarded by mutex(): read inside waitFor predicates or after a wait.
    std::mutex& mutex() { return mutex_; }
    std::vector<QUIC_CONNECTION_EVENT_TYPE> events;
    bool connected = false;
    bool resumed = false;
    bool shutdownComplete = false;
    QUIC_STATUS transportStatus = QUIC_STATUS_SUCCESS;
    std::string alpn;
    std::vector<std::vector<uint8_t>> tickets;
    // Set to close the connection from inside its SHUTDOWN_COMPLETE.
    bool closeInShutdownComplete = false;

private:
    static QUIC_STATUS QUIC_API onConnection(HQUIC, void*, QUIC_CONNECTION_EVENT*);

    HQUIC registration_ = nullptr;
    HQUIC configuration_ = nullptr;
    HQUIC connection_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
};

} // namespace transport_test
