// Fuzzes what a client does with datagrams a hostile server sends once the
// handshake is done: each input is a short sequence of datagrams handed to a
// connected client's read path (no socket), so header parsing, connection-id
// matching, packets of spaces already discarded, version negotiation and
// Retry after the handshake, decryption failures and the stateless-reset
// check all see the bytes. Records may borrow the client's real connection
// id, so short-header packets reach decryption instead of being dropped at
// the id check. A connection the input ended is replaced before the next
// input, so inputs stay independent.
//
// Input: records of [kind (1 byte)][length (2 bytes, big endian)][bytes]; a
// record whose length runs past the end takes the rest. Kind 0: the bytes as
// they are; 1: a short header (first byte from the bytes, then the client's
// connection id) before them; 2: a long header of type Handshake, QUIC v1,
// the client's id as destination.

#include "api/connection.h"
#include "api/handle.h"
#include "tools/certgen/certgen.h"

#include <msquic.h>
#include <ngtcp2/ngtcp2.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// More datagrams than this in one input add nothing a shorter one cannot
// reach, and keep each run short.
constexpr int kMaxDatagramsPerInput = 16;
// A loopback handshake or close takes milliseconds; this only bounds a wait
// that should never come close to it.
constexpr std::chrono::seconds kEventWait{10};
constexpr uint32_t kQuicV1 = 1;
constexpr uint8_t kShortHeaderBit = 0x40;      // fixed bit; header form 0
constexpr uint8_t kHandshakeLongHeader = 0xe0; // form, fixed bit, type Handshake

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "clientPacketFuzz: %s\n", what);
        std::abort();
    }
}

// One client connection's milestones, as its callback sees them.
struct ClientState {
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    bool done = false; // SHUTDOWN_COMPLETE
    template <typename Pred>
    bool waitFor(Pred pred)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kEventWait, pred);
    }
};

struct Peers {
    const QUIC_API_TABLE* api = nullptr;
    HQUIC registration = nullptr;
    HQUIC serverConfiguration = nullptr;
    HQUIC clientConfiguration = nullptr;
    HQUIC listener = nullptr;
    uint16_t port = 0;
    std::unique_ptr<nalo::certgen::TempDirectory> certs;
    HQUIC client = nullptr;
    std::shared_ptr<ClientState> clientState;
    std::vector<uint8_t> clientId; // the id the server addresses the client by
};

Peers* peers = nullptr;

QUIC_BUFFER playerAlpn()
{
    static const char kAlpn[] = "player";
    return QUIC_BUFFER{uint32_t(sizeof kAlpn - 1), reinterpret_cast<uint8_t*>(const_cast<char*>(kAlpn))};
}

QUIC_STATUS QUIC_API onServerStream(HQUIC stream, void*, QUIC_STREAM_EVENT* event)
{
    if (event->Type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE && !event->SHUTDOWN_COMPLETE.AppCloseInProgress)
        peers->api->StreamClose(stream);
    return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS QUIC_API onServerConnection(HQUIC connection, void*, QUIC_CONNECTION_EVENT* event)
{
    switch (event->Type) {
    case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED:
        peers->api->SetCallbackHandler(event->PEER_STREAM_STARTED.Stream,
                                       reinterpret_cast<void*>(&onServerStream), nullptr);
        break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
        if (!event->SHUTDOWN_COMPLETE.AppCloseInProgress) peers->api->ConnectionClose(connection);
        break;
    default: break;
    }
    return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS QUIC_API onListener(HQUIC, void*, QUIC_LISTENER_EVENT* event)
{
    if (event->Type != QUIC_LISTENER_EVENT_NEW_CONNECTION) return QUIC_STATUS_SUCCESS;
    HQUIC connection = event->NEW_CONNECTION.Connection;
    peers->api->SetCallbackHandler(connection, reinterpret_cast<void*>(&onServerConnection), nullptr);
    return peers->api->ConnectionSetConfiguration(connection, peers->serverConfiguration);
}

QUIC_STATUS QUIC_API onClientConnection(HQUIC, void* context, QUIC_CONNECTION_EVENT* event)
{
    auto* state = static_cast<ClientState*>(context);
    std::lock_guard<std::mutex> lock(state->mutex);
    if (event->Type == QUIC_CONNECTION_EVENT_CONNECTED) state->connected = true;
    if (event->Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE) state->done = true;
    state->changed.notify_all();
    return QUIC_STATUS_SUCCESS;
}

nalo::transport::Connection* clientConnection()
{
    return nalo::transport::handleAs<nalo::transport::Connection>(peers->client,
                                                                  nalo::transport::HandleType::Connection);
}

void connectClient()
{
    peers->clientState = std::make_shared<ClientState>();
    check(QUIC_SUCCEEDED(peers->api->ConnectionOpen(peers->registration, onClientConnection,
                                                    peers->clientState.get(), &peers->client)),
          "ConnectionOpen");
    check(QUIC_SUCCEEDED(peers->api->ConnectionStart(peers->client, peers->clientConfiguration,
                                                     QUIC_ADDRESS_FAMILY_INET, "127.0.0.1", peers->port)),
          "ConnectionStart");
    ClientState& state = *peers->clientState;
    check(state.waitFor([&] { return state.connected || state.done; }) && state.connected, "no handshake");
    // The id the server writes to: one of the client's own.
    nalo::transport::Connection* connection = clientConnection();
    check(connection != nullptr, "client handle");
    connection->worker->runSync([&] {
        ngtcp2_conn* conn = connection->ngtcp2Conn();
        if (conn == nullptr) return;
        std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_num_scid(conn));
        ngtcp2_conn_get_scid(conn, ids.data());
        if (!ids.empty()) peers->clientId.assign(ids[0].data, ids[0].data + ids[0].datalen);
    });
}

void closeClient()
{
    if (peers->client == nullptr) return;
    peers->api->ConnectionClose(peers->client); // silent if still open; waits for the end
    peers->client = nullptr;
    peers->clientState.reset();
}

void startPeers()
{
    peers = new Peers;
    check(QUIC_SUCCEEDED(MsQuicOpenVersion(QUIC_API_VERSION_2, reinterpret_cast<const void**>(&peers->api))),
          "MsQuicOpenVersion");
    const QUIC_API_TABLE* api = peers->api;
    check(QUIC_SUCCEEDED(api->RegistrationOpen(nullptr, &peers->registration)), "RegistrationOpen");
    QUIC_BUFFER alpn = playerAlpn();
    QUIC_SETTINGS settings{};
    settings.PeerBidiStreamCount = 16;
    settings.IsSet.PeerBidiStreamCount = 1;
    check(QUIC_SUCCEEDED(api->ConfigurationOpen(peers->registration, &alpn, 1, &settings, sizeof settings,
                                                nullptr, &peers->serverConfiguration)),
          "ConfigurationOpen (server)");
    peers->certs = std::make_unique<nalo::certgen::TempDirectory>("nalo-fuzz-client");
    const auto set = nalo::certgen::generateSelfSigned(peers->certs->path());
    QUIC_CERTIFICATE_FILE files{set.keyFile.c_str(), set.certFile.c_str()};
    QUIC_CREDENTIAL_CONFIG serverCredentials{};
    serverCredentials.Type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE;
    serverCredentials.CertificateFile = &files;
    check(QUIC_SUCCEEDED(api->ConfigurationLoadCredential(peers->serverConfiguration, &serverCredentials)),
          "ConfigurationLoadCredential (server)");
    check(QUIC_SUCCEEDED(api->ConfigurationOpen(peers->registration, &alpn, 1, &settings, sizeof settings,
                                                nullptr, &peers->clientConfiguration)),
          "ConfigurationOpen (client)");
    QUIC_CREDENTIAL_CONFIG clientCredentials{};
    clientCredentials.Type = QUIC_CREDENTIAL_TYPE_NONE;
    clientCredentials.Flags = QUIC_CREDENTIAL_FLAG_CLIENT | QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION;
    check(QUIC_SUCCEEDED(api->ConfigurationLoadCredential(peers->clientConfiguration, &clientCredentials)),
          "ConfigurationLoadCredential (client)");
    check(QUIC_SUCCEEDED(api->ListenerOpen(peers->registration, onListener, nullptr, &peers->listener)),
          "ListenerOpen");
    QUIC_ADDR local{};
    local.Ipv4.sin_family = AF_INET;
    local.Ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(QUIC_SUCCEEDED(api->ListenerStart(peers->listener, &alpn, 1, &local)), "ListenerStart");
    QUIC_ADDR bound{};
    uint32_t length = sizeof bound;
    check(QUIC_SUCCEEDED(api->GetParam(peers->listener, QUIC_PARAM_LISTENER_LOCAL_ADDRESS, &length, &bound)),
          "listener address");
    peers->port = ntohs(bound.Ipv4.sin_port);
    connectClient();
}

// The datagram a record stands for.
std::vector<uint8_t> datagramOf(uint8_t kind, const uint8_t* bytes, size_t length)
{
    std::vector<uint8_t> out;
    const std::vector<uint8_t>& id = peers->clientId;
    switch (kind % 3) {
    case 1:
        out.push_back(uint8_t(kShortHeaderBit | (length > 0 ? bytes[0] & 0x3f : 0)));
        out.insert(out.end(), id.begin(), id.end());
        if (length > 0) out.insert(out.end(), bytes + 1, bytes + length);
        return out;
    case 2:
        out.push_back(kHandshakeLongHeader);
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(kQuicV1 >> shift));
        out.push_back(uint8_t(id.size()));
        out.insert(out.end(), id.begin(), id.end());
        break;
    default: break;
    }
    out.insert(out.end(), bytes, bytes + length);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    startPeers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (peers->clientState->done) {
        // The last input ended the connection (a reset it took for real, a
        // protocol error): the next one starts from a fresh handshake.
        closeClient();
        connectClient();
    }
    nalo::transport::Connection* connection = clientConnection();
    check(connection != nullptr, "client handle");
    size_t pos = 0;
    for (int i = 0; i < kMaxDatagramsPerInput && pos + 3 <= size; ++i) {
        const uint8_t kind = data[pos];
        size_t length = size_t(data[pos + 1]) << 8 | data[pos + 2];
        pos += 3;
        length = std::min(length, size - pos);
        const std::vector<uint8_t> datagram = datagramOf(kind, data + pos, length);
        if (QUIC_FAILED(connection->injectDatagram(datagram.data(), datagram.size()))) break; // ended
        pos += length;
    }
    return 0;
}
