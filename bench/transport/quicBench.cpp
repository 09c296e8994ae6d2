/*
 * Measures bulk throughput and message round trips over msquic, with an echo server and its client
 * in the same process on loopback. runQuicBench sets up both ends, waits for the handshake, then
 * runs the bulk transfer and the ping-pong one after the other on one connection, each on a stream
 * of its own. The server side lives entirely in callbacks that send back what they receive. The
 * client's callbacks only update ClientState under its mutex, while the measuring thread sleeps on
 * its condition variable. Setup errors travel as exceptions and end up as text in the results.
 */
#include "bench/transport/quicBench.h"
#include "tools/common/quicHandle.h"

#include <msquic.h>

#include <arpa/inet.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace nalo::bench {
namespace {

// Offered by the client and accepted by the listener; the handshake fails if the two differ.
constexpr const char* kAlpn = "nalo-bench";
// Bounds on every wait, so a stalled transport ends the run with an error
// instead of hanging it.
constexpr std::chrono::seconds kSetupTimeout{10};
constexpr std::chrono::seconds kBulkTimeout{120};
// Applies to each message separately, not to the whole ping-pong run.
constexpr std::chrono::seconds kMessageTimeout{5};
// Size of each StreamSend in the bulk run; large sends keep the per-call
// overhead out of the figure.
constexpr size_t kBulkChunk = 256 * 1024;
// Receive windows big enough that flow control does not cap loopback speed.
constexpr uint32_t kStreamWindow = 4 * 1024 * 1024;
// Shared by all streams of a connection; at four times the stream window it is not the limit for
// the single stream a run uses.
constexpr uint32_t kConnWindow = 16 * 1024 * 1024;

// Set by Library and usable only while that object lives. It is global because the server
// callbacks need it and their context argument carries no state.
const QUIC_API_TABLE* gApi = nullptr;

// Turns a failed status into an exception for runQuicBench to catch. A pending status does not
// count as failed, so calls that finish asynchronously pass. Call it only on the measuring thread:
// an exception must not leave an msquic callback.
void require(QUIC_STATUS status, const char* call)
{
    if (QUIC_FAILED(status))
        throw std::runtime_error(std::string(call) + " failed: status " + std::to_string(status));
}

class Library {
public:
    // If opening fails, the constructor throws and the destructor does not run, so nothing is
    // closed that was never opened.
    Library() { require(MsQuicOpen2(&gApi), "MsQuicOpen2"); }
    ~Library() { MsQuicClose(gApi); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

// Bytes of one echo send, freed at its SEND_COMPLETE.
struct EchoBlock {
    std::vector<uint8_t> bytes;
    // Points into bytes, so the two have to live equally long, until the send completes.
    QUIC_BUFFER buffer{};
};

// Server side of a stream: echoes each receive as one send. The data is copied because msquic's
// receive buffers are valid only until the callback returns.
QUIC_STATUS QUIC_API echoStream(HQUIC stream, void*, QUIC_STREAM_EVENT* event)
{
    switch (event->Type) {
    case QUIC_STREAM_EVENT_RECEIVE: {
        // A receive can carry no data, for instance when it only brings the peer's FIN; there is
        // nothing to echo then.
        if (event->RECEIVE.TotalBufferLength == 0) break;
        auto block = std::make_unique<EchoBlock>();
        block->bytes.reserve(event->RECEIVE.TotalBufferLength);
        for (uint32_t i = 0; i < event->RECEIVE.BufferCount; ++i) {
            const QUIC_BUFFER& b = event->RECEIVE.Buffers[i];
            block->bytes.insert(block->bytes.end(), b.Buffer, b.Buffer + b.Length);
        }
        block->buffer.Length = static_cast<uint32_t>(block->bytes.size());
        block->buffer.Buffer = block->bytes.data();
        // Ownership passes to msquic only when the send is accepted, and the block comes back as
        // ClientContext in SEND_COMPLETE. A refused send has no completion, so the unique_ptr
        // frees the block.
        if (QUIC_SUCCEEDED(gApi->StreamSend(stream, &block->buffer, 1, QUIC_SEND_FLAG_NONE, block.get()))) {
            block.release();
        }
        break;
    }
    case QUIC_STREAM_EVENT_SEND_COMPLETE:
        // The FIN send below has a null context, for which delete does nothing.
        delete static_cast<EchoBlock*>(event->SEND_COMPLETE.ClientContext);
        break;
    case QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN:
        // Sends on a stream keep their order, so this FIN reaches the client after the echoes
        // queued before it.
        gApi->StreamSend(stream, nullptr, 0, QUIC_SEND_FLAG_FIN, nullptr);
        break;
    case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE:
        // No other code holds the server's stream handle, so it is closed here, unless a close is
        // already under way.
        if (!event->SHUTDOWN_COMPLETE.AppCloseInProgress) gApi->StreamClose(stream);
        break;
    default: break;
    }
    return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS QUIC_API serverConnection(HQUIC connection, void*, QUIC_CONNECTION_EVENT* event)
{
    if (event->Type == QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED) {
        // The new stream needs its handler before this callback returns, or its events would have
        // nowhere to go.
        gApi->SetCallbackHandler(event->PEER_STREAM_STARTED.Stream, reinterpret_cast<void*>(&echoStream),
                                 nullptr);
    } else if (event->Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE &&
               !event->SHUTDOWN_COMPLETE.AppCloseInProgress) {
        gApi->ConnectionClose(connection);
    }
    return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS QUIC_API listenerCallback(HQUIC, void* context, QUIC_LISTENER_EVENT* event)
{
    if (event->Type != QUIC_LISTENER_EVENT_NEW_CONNECTION) return QUIC_STATUS_SUCCESS;
    HQUIC connection = event->NEW_CONNECTION.Connection;
    gApi->SetCallbackHandler(connection, reinterpret_cast<void*>(&serverConnection), nullptr);
    // The context is the server configuration given to ListenerOpen. The status is handed back to
    // msquic, so a connection that cannot be configured is refused.
    return gApi->ConnectionSetConfiguration(connection, static_cast<HQUIC>(context));
}

// Client-side state shared with the callbacks.
struct ClientState {
    // Guards all the fields below; callbacks write them on msquic's threads.
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    bool connectionDone = false;
    uint64_t received = 0;
    bool peerFin = false;
    bool streamDone = false;

    // Returns the predicate's value, so false means the timeout passed first. The predicate runs
    // with the mutex held and must not call wait() or update().
    bool wait(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, predicate);
    }
    void update(const std::function<void()>& change)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            change();
        }
        changed.notify_all();
    }
};

// Only the length is used. Returning success tells msquic that the whole receive has been
// consumed.
QUIC_STATUS QUIC_API clientStream(HQUIC, void* context, QUIC_STREAM_EVENT* event)
{
    auto* state = static_cast<ClientState*>(context);
    if (event->Type == QUIC_STREAM_EVENT_RECEIVE) {
        const uint64_t n = event->RECEIVE.TotalBufferLength;
        state->update([&] { state->received += n; });
    } else if (event->Type == QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN) {
        state->update([&] { state->peerFin = true; });
    } else if (event->Type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE) {
        state->update([&] { state->streamDone = true; });
    }
    return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS QUIC_API clientConnection(HQUIC, void* context, QUIC_CONNECTION_EVENT* event)
{
    auto* state = static_cast<ClientState*>(context);
    if (event->Type == QUIC_CONNECTION_EVENT_CONNECTED) {
        state->update([&] { state->connected = true; });
    } else if (event->Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE) {
        // Also reported when the handshake fails, which lets the setup wait end before its
        // timeout.
        state->update([&] { state->connectionDone = true; });
    }
    return QUIC_STATUS_SUCCESS;
}

// Only fields marked in IsSet override msquic's defaults. The stream count matters on the server:
// by default a peer may open no streams. The windows matter on both ends, because data flows both
// ways.
QUIC_SETTINGS benchSettings()
{
    QUIC_SETTINGS settings{};
    settings.IsSet.PeerBidiStreamCount = 1;
    settings.PeerBidiStreamCount = 16;
    settings.IsSet.StreamRecvWindowDefault = 1;
    settings.StreamRecvWindowDefault = kStreamWindow;
    settings.IsSet.ConnFlowControlWindow = 1;
    settings.ConnFlowControlWindow = kConnWindow;
    return settings;
}

// Opens and starts a client stream whose events update `state`.
void openStream(HQUIC connection, ClientState& state, tools::QuicHandle& stream)
{
    // Reset before the stream exists, so none of its events can be wiped out. The previous stream
    // has to be finished by then, since both use the same state.
    state.update([&] {
        state.received = 0;
        state.peerFin = false;
        state.streamDone = false;
    });
    require(gApi->StreamOpen(connection, QUIC_STREAM_OPEN_FLAG_NONE, clientStream, &state, stream.out()),
            "StreamOpen");
    require(gApi->StreamStart(stream.get(), QUIC_STREAM_START_FLAG_NONE), "StreamStart");
}

// Sends the payload in chunks and times it until the whole echo and its FIN are back. bytes must
// be at least 1, as the FIN travels on the last chunk.
void runBulk(HQUIC connection, ClientState& state, size_t bytes, BulkResult& result)
{
    std::vector<uint8_t> payload(bytes);
    // The shift makes successive 4 KiB blocks differ: byte 0 is 0, while byte 4096 is 1, as 4096 *
    // 131 is a multiple of 256.
    for (size_t i = 0; i < bytes; ++i) payload[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    std::vector<QUIC_BUFFER> chunks;
    for (size_t offset = 0; offset < bytes; offset += kBulkChunk) {
        // The last chunk takes the rest: 600 KiB become 256, 256 and 88 KiB.
        const size_t n = std::min(kBulkChunk, bytes - offset);
        chunks.push_back(QUIC_BUFFER{static_cast<uint32_t>(n), payload.data() + offset});
    }
    // Declared after payload and chunks, so that an exception also closes the stream before the
    // memory it sends from is freed.
    tools::QuicHandle stream(gApi->StreamClose);
    openStream(connection, state, stream);
    // The stream is already started, so handshake and stream setup stay out of the figure.
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < chunks.size(); ++i) {
        const QUIC_SEND_FLAGS flags = i + 1 == chunks.size() ? QUIC_SEND_FLAG_FIN : QUIC_SEND_FLAG_NONE;
        require(gApi->StreamSend(stream.get(), &chunks[i], 1, flags, nullptr), "StreamSend");
    }
    if (!state.wait([&] { return state.peerFin && state.received >= bytes; }, kBulkTimeout)) {
        result.error = "bulk echo did not finish in time (" + std::to_string(state.received) + " bytes back)";
    } else {
        result.elapsed = std::chrono::steady_clock::now() - start;
        result.bytes = bytes;
        // The wait already ensured at least this many bytes, so only a surplus fails here.
        result.ok = state.received == bytes;
        if (!result.ok) result.error = "echo returned " + std::to_string(state.received) + " bytes";
    }
    state.wait([&] { return state.streamDone; }, kSetupTimeout);
    // The payload must outlive the stream: close it before `payload` goes.
    stream.reset();
}

// Keeps one message in flight: the next is sent only when the previous echo is complete.
void runPingPong(HQUIC connection, ClientState& state, size_t messageBytes, size_t messages,
                 PingPongResult& result)
{
    // Static, like buffer below, so a send still pending after a timeout does not point at freed
    // memory. This also means that two calls must not overlap.
    static std::vector<uint8_t> message;
    message.assign(messageBytes, 0x5a);
    static QUIC_BUFFER buffer;
    buffer = QUIC_BUFFER{static_cast<uint32_t>(message.size()), message.data()};
    tools::QuicHandle stream(gApi->StreamClose);
    openStream(connection, state, stream);
    result.roundTripsUs.reserve(messages);
    for (size_t i = 0; i < messages; ++i) {
        // received counts over the whole stream, so the target is cumulative: with 64-byte
        // messages 64, then 128. An echo split over several receives still counts as one.
        const uint64_t target = (i + 1) * messageBytes;
        const auto start = std::chrono::steady_clock::now();
        require(gApi->StreamSend(stream.get(), &buffer, 1, QUIC_SEND_FLAG_NONE, nullptr), "StreamSend");
        if (!state.wait([&] { return state.received >= target; }, kMessageTimeout)) {
            result.error = "no echo for message " + std::to_string(i);
            // The round trips taken so far stay in the result, but ok becomes false.
            break;
        }
        result.roundTripsUs.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    result.ok = result.error.empty();
    // Ends our side; the server answers with its own FIN, which lets the stream shut down in both
    // directions.
    gApi->StreamSend(stream.get(), nullptr, 0, QUIC_SEND_FLAG_FIN, nullptr);
    state.wait([&] { return state.streamDone; }, kSetupTimeout);
}

std::vector<QUIC_BUFFER> alpnList()
{
    // The length leaves out the terminating zero. The cast only satisfies QUIC_BUFFER's non-const
    // pointer, and the literal lives as long as the program.
    return {QUIC_BUFFER{static_cast<uint32_t>(std::strlen(kAlpn)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(kAlpn))}};
}

} // namespace

void runQuicBench(const QuicBenchOptions& options, BulkResult& bulk, PingPongResult& pingPong)
{
    try {
        // Declared first and so destroyed last, after every handle below has been closed through
        // the table.
        Library library;
        tools::QuicHandle registration(gApi->RegistrationClose);
        const QUIC_REGISTRATION_CONFIG registrationConfig{"nalo-bench", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
        require(gApi->RegistrationOpen(&registrationConfig, registration.out()), "RegistrationOpen");
        std::vector<QUIC_BUFFER> alpns = alpnList();
        const QUIC_SETTINGS settings = benchSettings();

        tools::QuicHandle serverConfig(gApi->ConfigurationClose);
        require(gApi->ConfigurationOpen(registration.get(), alpns.data(), 1, &settings, sizeof settings,
                                        nullptr, serverConfig.out()),
                "ConfigurationOpen");
        // The private key comes first in this struct. Both members are plain strings, so swapping
        // them would still compile.
        QUIC_CERTIFICATE_FILE files{options.keyFile.c_str(), options.certFile.c_str()};
        QUIC_CREDENTIAL_CONFIG serverCred{};
        serverCred.Type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE;
        serverCred.CertificateFile = &files;
        require(gApi->ConfigurationLoadCredential(serverConfig.get(), &serverCred),
                "ConfigurationLoadCredential");

        tools::QuicHandle clientConfig(gApi->ConfigurationClose);
        require(gApi->ConfigurationOpen(registration.get(), alpns.data(), 1, &settings, sizeof settings,
                                        nullptr, clientConfig.out()),
                "ConfigurationOpen");
        QUIC_CREDENTIAL_CONFIG clientCred{};
        clientCred.Type = QUIC_CREDENTIAL_TYPE_NONE;
        // The client checks the server's certificate against the CA file given in the options.
        clientCred.Flags = QUIC_CREDENTIAL_FLAG_CLIENT | QUIC_CREDENTIAL_FLAG_SET_CA_CERTIFICATE_FILE;
        clientCred.CaCertificateFile = options.caFile.c_str();
        require(gApi->ConfigurationLoadCredential(clientConfig.get(), &clientCred),
                "ConfigurationLoadCredential");

        tools::QuicHandle listener(gApi->ListenerClose);
        require(gApi->ListenerOpen(registration.get(), listenerCallback, serverConfig.get(), listener.out()),
                "ListenerOpen");
        // The port stays zero, so the system picks a free one, which GetParam reads back below.
        QUIC_ADDR address{};
        address.Ipv4.sin_family = AF_INET;
        address.Ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        require(gApi->ListenerStart(listener.get(), alpns.data(), 1, &address), "ListenerStart");
        uint32_t length = sizeof address;
        require(gApi->GetParam(listener.get(), QUIC_PARAM_LISTENER_LOCAL_ADDRESS, &length, &address),
                "GetParam");
        const uint16_t port = ntohs(address.Ipv4.sin_port);

        ClientState state;
        // Declared after state, so the connection is closed before the state its callbacks write
        // to goes away.
        tools::QuicHandle connection(gApi->ConnectionClose);
        require(gApi->ConnectionOpen(registration.get(), clientConnection, &state, connection.out()),
                "ConnectionOpen");
        require(gApi->ConnectionStart(connection.get(), clientConfig.get(), QUIC_ADDRESS_FAMILY_INET,
                                      "127.0.0.1", port),
                "ConnectionStart");
        if (!state.wait([&] { return state.connected || state.connectionDone; }, kSetupTimeout) ||
            !state.connected) {
            throw std::runtime_error("handshake with our own server failed");
        }
        // A bulk run that merely times out still lets the ping-pong run; an exception in it skips
        // the ping-pong.
        runBulk(connection.get(), state, options.bulkBytes, bulk);
        runPingPong(connection.get(), state, options.messageBytes, options.messages, pingPong);
        gApi->ConnectionShutdown(connection.get(), QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
        // Gives the shutdown time to complete before the handle is closed.
        state.wait([&] { return state.connectionDone; }, kSetupTimeout);
        connection.reset();
        listener.reset();
    } catch (const std::exception& e) {
        // A result already decided is kept: if opening the ping-pong stream fails after a good
        // bulk run, only pingPong gets the error.
        if (bulk.error.empty() && !bulk.ok) bulk.error = e.what();
        if (pingPong.error.empty() && !pingPong.ok) pingPong.error = e.what();
    }
}

} // namespace nalo::bench
