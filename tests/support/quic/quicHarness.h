// Loopback harness over the msquic API: one registration, a server listener on
// 127.0.0.1 port 0 with a generated certificate, and client connections, each
// handle wrapped so that its events land in a shared EventLog.
//
// Owner rules: every wrapper is owned by the Harness and lives until it is
// destroyed; handles are closed exactly once (atomic swap), either inside the
// SHUTDOWN_COMPLETE callback (server connections, streams) or by the Harness
// at teardown, in child-before-parent order. The wrappers are implemented in
// testStream.cpp and testConnection.cpp, the Harness in quicHarness.cpp.
#pragma once

#include "tests/support/quic/eventLog.h"
#include "tools/certgen/certgen.h"
#include "tools/common/quicHandle.h"

#include <msquic.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nalo::testsupport {

constexpr const char* kTestAlpn = "nalo-test";

const QUIC_API_TABLE* api();
// Throws std::runtime_error naming the call when the status is a failure.
void require(QUIC_STATUS status, const char* call);

class TestConnection;

// Counts callbacks running on a wrapper, so its owner can wait for the last
// one to return before freeing it: an event recorded in the log does not mean
// the callback that recorded it has finished.
class CallbacksInFlight {
public:
    class Scope {
    public:
        explicit Scope(CallbacksInFlight& owner) : owner_(owner) { owner_.enter(); }
        ~Scope() { owner_.leave(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        CallbacksInFlight& owner_;
    };
    bool waitIdle(std::chrono::milliseconds timeout = kEventTimeout);

private:
    void enter();
    void leave();
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

// What a stream does on its own, before any test hook runs.
struct StreamBehaviour {
    bool echo = false; // send every received byte back, and FIN after the peer's FIN
    // Extra per-event action, run on the callback thread after recording.
    std::function<QUIC_STATUS(class TestStream&, QUIC_STREAM_EVENT*)> hook;
};

class TestStream {
public:
    TestStream(TestConnection& connection, StreamBehaviour behaviour);
    TestStream(const TestStream&) = delete;
    TestStream& operator=(const TestStream&) = delete;
    ~TestStream();

    HQUIC handle() const { return handle_.load(); }
    TestConnection& connection() { return connection_; }

    QUIC_STATUS open(QUIC_STREAM_OPEN_FLAGS flags = QUIC_STREAM_OPEN_FLAG_NONE);
    void adoptPeerStream(HQUIC stream);
    QUIC_STATUS start(QUIC_STREAM_START_FLAGS flags = QUIC_STREAM_START_FLAG_NONE);
    // Copies the bytes; the copy lives until its SEND_COMPLETE.
    QUIC_STATUS send(const std::string& bytes, QUIC_SEND_FLAGS flags = QUIC_SEND_FLAG_NONE);
    // The same through QUIC_PARAM_STREAM_NALO_EXPIRING_SEND: withdrawn if
    // it has not begun to leave within maxAgeMs.
    QUIC_STATUS sendExpiring(const std::string& bytes, uint32_t maxAgeMs,
                             QUIC_SEND_FLAGS flags = QUIC_SEND_FLAG_NONE);
    QUIC_STATUS shutdown(QUIC_STREAM_SHUTDOWN_FLAGS flags, QUIC_UINT62 errorCode = 0);
    // StreamClose from the calling thread; a no-op once closed.
    void close();

    std::string received() const;
    uint64_t sendsAccepted() const { return sendsAccepted_.load(); }
    uint64_t sendsCompleted() const { return sendsCompleted_.load(); }
    uint64_t sendsCanceled() const { return sendsCanceled_.load(); }
    // Payloads of sends the transport withdrew for their age, in completion order.
    std::vector<std::string> withdrawn() const;

    static QUIC_STATUS QUIC_API callback(HQUIC stream, void* context, QUIC_STREAM_EVENT* event);

private:
    QUIC_STATUS onEvent(QUIC_STREAM_EVENT* event);

    TestConnection& connection_;
    StreamBehaviour behaviour_;
    std::atomic<HQUIC> handle_{nullptr};
    mutable std::mutex mutex_;
    std::string received_;
    std::vector<std::string> withdrawn_;
    std::atomic<uint64_t> sendsAccepted_{0};
    std::atomic<uint64_t> sendsCompleted_{0};
    std::atomic<uint64_t> sendsCanceled_{0};
    CallbacksInFlight inFlight_;
};

struct ConnectionBehaviour {
    StreamBehaviour peerStreams; // applied to every peer-started stream
    // Server: send a resumption ticket carrying this state once connected.
    bool sendTicket = false;
    std::string ticketState = "nalo-resume-state";
    // Close the handle inside its own SHUTDOWN_COMPLETE (the intended place).
    bool closeOnShutdownComplete = false;
    std::function<QUIC_STATUS(TestConnection&, QUIC_CONNECTION_EVENT*)> hook;
};

class TestConnection {
public:
    TestConnection(EventLog& log, ConnectionBehaviour behaviour);
    TestConnection(const TestConnection&) = delete;
    TestConnection& operator=(const TestConnection&) = delete;
    ~TestConnection();

    EventLog& log() { return log_; }
    HQUIC handle() const { return handle_.load(); }
    HQUIC registration() const { return registration_; }

    QUIC_STATUS open(HQUIC registration);
    void adoptServerConnection(HQUIC connection);
    QUIC_STATUS start(HQUIC configuration, const std::string& host, uint16_t port,
                      QUIC_ADDRESS_FAMILY family = QUIC_ADDRESS_FAMILY_UNSPEC);
    void shutdown(QUIC_CONNECTION_SHUTDOWN_FLAGS flags = QUIC_CONNECTION_SHUTDOWN_FLAG_NONE,
                  QUIC_UINT62 errorCode = 0);
    // ConnectionClose from the calling thread (after its streams); no-op once closed.
    void close();
    // Closes the handle without touching the streams (for in-callback closes).
    void closeHandleOnly();
    // Waits until no callback runs on this connection. Once the log shows an
    // event, this is how to wait for what its callback did after recording.
    bool waitCallbacksIdle() { return inFlight_.waitIdle(); }

    // Creates a local stream wrapper and opens it.
    // (Overloads rather than default arguments: GCC 12 misreports temporaries
    // holding std::function as maybe-uninitialized at the call sites.)
    TestStream* openStream();
    TestStream* openStream(StreamBehaviour behaviour,
                           QUIC_STREAM_OPEN_FLAGS flags = QUIC_STREAM_OPEN_FLAG_NONE);
    std::vector<TestStream*> streams() const;
    // The n-th peer-started stream, waiting for it (bounded); nullptr on timeout.
    TestStream* waitPeerStream(size_t index = 0, std::chrono::milliseconds timeout = kEventTimeout);

    std::string lastTicket() const;

    // QUIC_PARAM_CONN_LOCAL_ADDRESS: before the start, where the client
    // binds; once connected, a move to that address (port 0: a new port).
    QUIC_STATUS setLocalAddress(const QUIC_ADDR& address);
    QUIC_ADDR localAddress() const;
    // A move needs the handshake confirmed and a spare connection id from
    // the server, which follow CONNECTED by about a round trip: this retries
    // while the move is refused with INVALID_STATE, up to the timeout.
    QUIC_STATUS moveTo(const QUIC_ADDR& address, std::chrono::milliseconds timeout = kEventTimeout);

    // DatagramSend with tag as its client context; the bytes are kept
    // until the send's final DATAGRAM_SEND_STATE_CHANGED, as the API asks.
    QUIC_STATUS sendDatagram(const std::string& bytes, uintptr_t tag,
                             QUIC_SEND_FLAGS flags = QUIC_SEND_FLAG_NONE);
    // Payloads of DATAGRAM_RECEIVED, in arrival order.
    std::vector<std::string> datagramsReceived() const;

    static QUIC_STATUS QUIC_API callback(HQUIC connection, void* context, QUIC_CONNECTION_EVENT* event);

private:
    QUIC_STATUS onEvent(QUIC_CONNECTION_EVENT* event);
    TestStream* addStream(StreamBehaviour behaviour, bool peer);

    EventLog& log_;
    ConnectionBehaviour behaviour_;
    std::atomic<HQUIC> handle_{nullptr};
    HQUIC registration_ = nullptr; // clients: the one it was opened on
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<TestStream>> streams_;
    std::vector<TestStream*> peerStreams_;
    std::string lastTicket_;
    std::map<uintptr_t, std::string> datagramsInFlight_; // by tag, until their final state
    std::vector<std::string> datagramsReceived_;
    CallbacksInFlight inFlight_;
};

// Builder for QUIC_SETTINGS with only the chosen fields marked as set.
struct Settings {
    QUIC_SETTINGS value{};
    Settings& idleTimeoutMs(uint64_t ms);
    Settings& handshakeIdleTimeoutMs(uint64_t ms);
    Settings& peerBidiStreamCount(uint16_t n);
    Settings& peerUnidiStreamCount(uint16_t n);
    Settings& serverResumptionLevel(QUIC_SERVER_RESUMPTION_LEVEL level);
    Settings& keepAliveIntervalMs(uint32_t ms);
    Settings& disconnectTimeoutMs(uint32_t ms);
    Settings& congestionControl(QUIC_CONGESTION_CONTROL_ALGORITHM algorithm);
    Settings& migrationEnabled(bool enabled);
    Settings& datagramReceiveEnabled(bool enabled);
};

struct ClientOptions {
    // Where the configuration (and connections using it) live; null: the
    // harness's registration, which the server shares.
    HQUIC registration = nullptr;
    std::vector<std::string> alpns{kTestAlpn};
    Settings settings;
    std::string caFile; // empty: the harness CA; "-" : none (system trust only)
    bool noValidation = false;
    bool shortQueue = false; // QUIC_PARAM_CONFIGURATION_SHORT_QUEUE
};

// The local address the listener binds (port 0 always).
enum class ListenOn {
    Ipv4Loopback,
    Ipv6Loopback,
    AnyFamily, // no address family: the transport picks a wildcard bind
};

struct ServerOptions {
    ListenOn listenOn = ListenOn::Ipv4Loopback;
    // The listener refuses every connection (QUIC_STATUS_CONNECTION_REFUSED).
    bool refuseConnections = false;
    std::vector<std::string> alpns{kTestAlpn};
    Settings settings = Settings().peerBidiStreamCount(1000).peerUnidiStreamCount(10);
    ConnectionBehaviour behaviour; // applied to every accepted connection
    std::string certFile;          // empty: the harness leaf
    std::string keyFile;
    // QUIC_PARAM_CONFIGURATION_TICKET_KEYS material (64 bytes); empty: the
    // listener's own per-process key.
    std::string ticketKey;
    bool shortQueue = false; // QUIC_PARAM_CONFIGURATION_SHORT_QUEUE
};

class Harness {
public:
    Harness();
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    EventLog& log() { return log_; }
    HQUIC registration() const { return registration_.get(); }
    // A further registration (its own workers), closed by the harness after
    // the connections and configurations opened on it: at teardown, or at
    // closeRegistration (which closes those first).
    HQUIC openRegistration();
    void closeRegistration(HQUIC registration);
    const certgen::CertificateSet& certs() const { return certs_; }
    const certgen::TempDirectory& dir() const { return dir_; }

    // Starts the listener on port 0 (127.0.0.1 unless told otherwise);
    // returns the bound port.
    uint16_t startServer();
    uint16_t startServer(const ServerOptions& options);
    uint16_t serverPort() const { return serverPort_; }
    HQUIC listener() const { return listener_.get(); }
    TestConnection* waitServerConnection(size_t index = 0, std::chrono::milliseconds timeout = kEventTimeout);
    size_t serverConnectionCount() const;

    HQUIC clientConfiguration();
    HQUIC clientConfiguration(const ClientOptions& options);
    HQUIC serverConfiguration(const ServerOptions& options);
    // Opens (not starts) a client connection.
    TestConnection* newClient();
    TestConnection* newClient(ConnectionBehaviour behaviour);
    // On a registration from openRegistration() (null: the harness's own).
    TestConnection* newClient(ConnectionBehaviour behaviour, HQUIC registration);
    // Opens and starts a client towards host:port using a configuration.
    TestConnection* connect(HQUIC configuration, uint16_t port);
    TestConnection* connect(HQUIC configuration, uint16_t port, const std::string& host,
                            ConnectionBehaviour behaviour);
    // Waits for CONNECTED on both the client and its server-side peer.
    bool waitConnected(TestConnection* client, std::chrono::milliseconds timeout = kEventTimeout);

    static QUIC_STATUS QUIC_API listenerCallback(HQUIC listener, void* context, QUIC_LISTENER_EVENT* event);

private:
    QUIC_STATUS onListenerEvent(QUIC_LISTENER_EVENT* event);
    HQUIC openConfiguration(HQUIC registration, const std::vector<std::string>& alpns,
                            const QUIC_SETTINGS& settings);
    std::vector<TestConnection*> clientsSnapshot() const;

    EventLog log_;
    certgen::TempDirectory dir_;
    certgen::CertificateSet certs_;
    tools::QuicHandle registration_;
    std::vector<tools::QuicHandle> extraRegistrations_;
    tools::QuicHandle listener_;
    HQUIC serverConfig_ = nullptr; // one of configurations_
    uint16_t serverPort_ = 0;
    bool refuseConnections_ = false;
    ConnectionBehaviour serverBehaviour_;
    struct Configuration {
        HQUIC registration;
        tools::QuicHandle handle;
    };
    std::vector<Configuration> configurations_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<TestConnection>> serverConnections_;
    std::vector<std::unique_ptr<TestConnection>> clients_;
    CallbacksInFlight inFlight_;
};

// "address:port" ("[address]:port" for IPv6), as the address events record it.
std::string addressText(const QUIC_ADDR& address);
// An IPv4 address ("127.0.0.2") and port as a QUIC_ADDR.
QUIC_ADDR ipv4Address(const char* address, uint16_t port);

// Bytes whose value depends on their offset and a seed, so any loss, reorder
// or duplication shows up in a plain comparison.
std::string patternBytes(size_t length, uint32_t seed);

} // namespace nalo::testsupport
