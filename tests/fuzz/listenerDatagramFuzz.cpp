// Fuzzes what a listening server does with the datagrams it receives: each
// input is a short sequence of datagrams handed to a started listener's
// receive dispatch (no client socket), so version checks, connection-id
// routing, ngtcp2's packet reading, Initial decryption, the TLS ClientHello
// and our NEW_CONNECTION path behind it all see the bytes. Every connection
// the input opened is closed before the next input, so inputs stay
// independent and memory flat.
//
// Input: records of [source port selector (1 byte)][length (2 bytes, big
// endian)][datagram]; a record whose length runs past the end takes the rest.

#include "api/handle.h"
#include "api/listener.h"
#include "tools/certgen/certgen.h"

#include <msquic.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// More datagrams than this in one input add nothing the fuzzer cannot reach
// with a shorter one, and keep each run short.
constexpr int kMaxDatagramsPerInput = 16;
// An accepted connection closes silently within a loop turn or two; this is
// a bound for a wait that should never come close to it.
constexpr std::chrono::seconds kCloseWait{5};

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "listenerDatagramFuzz: %s\n", what);
        std::abort();
    }
}

// Connections the listener accepted and that have not reached SHUTDOWN_COMPLETE.
struct LiveConnections {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    void add()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
    }
    void remove()
    {
        std::lock_guard<std::mutex> lock(mutex);
        --count;
        changed.notify_all();
    }
    bool waitZero()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kCloseWait, [this] { return count == 0; });
    }
};

struct Server {
    const QUIC_API_TABLE* api = nullptr;
    HQUIC registration = nullptr;
    HQUIC configuration = nullptr;
    HQUIC listener = nullptr;
    LiveConnections live;
    std::unique_ptr<nalo::certgen::TempDirectory> certs;
};

Server* server = nullptr;

QUIC_STATUS QUIC_API onStream(HQUIC stream, void*, QUIC_STREAM_EVENT* event)
{
    if (event->Type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE && !event->SHUTDOWN_COMPLETE.AppCloseInProgress)
        server->api->StreamClose(stream);
    return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS QUIC_API onConnection(HQUIC connection, void*, QUIC_CONNECTION_EVENT* event)
{
    switch (event->Type) {
    case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED:
        server->api->SetCallbackHandler(event->PEER_STREAM_STARTED.Stream, reinterpret_cast<void*>(&onStream),
                                        nullptr);
        break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
        if (!event->SHUTDOWN_COMPLETE.AppCloseInProgress) server->api->ConnectionClose(connection);
        server->live.remove();
        break;
    default: break;
    }
    return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS QUIC_API onListener(HQUIC, void*, QUIC_LISTENER_EVENT* event)
{
    if (event->Type != QUIC_LISTENER_EVENT_NEW_CONNECTION) return QUIC_STATUS_SUCCESS;
    const QUIC_NEW_CONNECTION_INFO* info = event->NEW_CONNECTION.Info;
    // What the transport hands over must be consistent, whatever the client sent.
    check(info->ClientAlpnListLength == 0 || info->ClientAlpnList != nullptr,
          "ALPN list length without list");
    check(info->NegotiatedAlpnLength > 0 && info->NegotiatedAlpn != nullptr, "no negotiated ALPN");
    HQUIC connection = event->NEW_CONNECTION.Connection;
    server->live.add();
    server->api->SetCallbackHandler(connection, reinterpret_cast<void*>(&onConnection), nullptr);
    if (QUIC_FAILED(server->api->ConnectionSetConfiguration(connection, server->configuration)))
        server->api->ConnectionShutdown(connection, QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT, 0);
    return QUIC_STATUS_SUCCESS;
}

void startServer()
{
    server = new Server;
    check(QUIC_SUCCEEDED(MsQuicOpenVersion(QUIC_API_VERSION_2, reinterpret_cast<const void**>(&server->api))),
          "MsQuicOpenVersion");
    const QUIC_API_TABLE* api = server->api;
    check(QUIC_SUCCEEDED(api->RegistrationOpen(nullptr, &server->registration)), "RegistrationOpen");
    // The roles the media server serves, so seeds from real clients are accepted.
    static const char* const roles[] = {"player", "kinect", "cg"};
    QUIC_BUFFER alpns[3];
    for (int i = 0; i < 3; ++i) alpns[i] = QUIC_BUFFER{uint32_t(std::strlen(roles[i])), (uint8_t*)roles[i]};
    QUIC_SETTINGS settings{};
    settings.ServerResumptionLevel = QUIC_SERVER_RESUME_ONLY;
    settings.IsSet.ServerResumptionLevel = 1;
    settings.PeerBidiStreamCount = 100;
    settings.IsSet.PeerBidiStreamCount = 1;
    check(QUIC_SUCCEEDED(api->ConfigurationOpen(server->registration, alpns, 3, &settings, sizeof settings,
                                                nullptr, &server->configuration)),
          "ConfigurationOpen");
    server->certs = std::make_unique<nalo::certgen::TempDirectory>("nalo-fuzz");
    const auto set = nalo::certgen::generateSelfSigned(server->certs->path());
    QUIC_CERTIFICATE_FILE files{set.keyFile.c_str(), set.certFile.c_str()};
    QUIC_CREDENTIAL_CONFIG credentials{};
    credentials.Type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE;
    credentials.CertificateFile = &files;
    check(QUIC_SUCCEEDED(api->ConfigurationLoadCredential(server->configuration, &credentials)),
          "ConfigurationLoadCredential");
    check(QUIC_SUCCEEDED(api->ListenerOpen(server->registration, onListener, nullptr, &server->listener)),
          "ListenerOpen");
    QUIC_ADDR local{};
    local.Ipv4.sin_family = AF_INET;
    local.Ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(QUIC_SUCCEEDED(api->ListenerStart(server->listener, alpns, 3, &local)), "ListenerStart");
}

// A loopback source address nobody listens on: answers go nowhere.
QUIC_ADDR sourceAddress(uint8_t selector)
{
    QUIC_ADDR from{};
    from.Ipv4.sin_family = AF_INET;
    from.Ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.Ipv4.sin_port = htons(uint16_t(40000 + (selector & 3)));
    return from;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    startServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto* listener = nalo::transport::handleAs<nalo::transport::Listener>(
        server->listener, nalo::transport::HandleType::Listener);
    check(listener != nullptr, "listener handle");
    size_t pos = 0;
    for (int i = 0; i < kMaxDatagramsPerInput && pos + 3 <= size; ++i) {
        const uint8_t selector = data[pos];
        size_t length = size_t(data[pos + 1]) << 8 | data[pos + 2];
        pos += 3;
        length = std::min(length, size - pos);
        const QUIC_ADDR from = sourceAddress(selector);
        check(QUIC_SUCCEEDED(listener->injectDatagram(data + pos, length, from)), "injectDatagram");
        pos += length;
    }
    // Close what the input opened: accepted connections report back, the
    // rest (handshakes in progress, closing periods) end silently too.
    server->api->RegistrationShutdown(server->registration, QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT, 0);
    check(server->live.waitZero(), "accepted connections did not close");
    // One more turn of the listener's worker frees what the shutdown released.
    static const uint8_t kNothing = 0;
    listener->injectDatagram(&kNothing, 1, sourceAddress(0));
    return 0;
}
