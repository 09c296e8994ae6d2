/*
 * Runs both ends of a QUIC connection on one process-wide API table and turns its callbacks into
 * state that a test thread can wait for. The server's constructor creates certificates, a
 * configuration and a listener; after that, callbacks carry each connection through accept, echo
 * and close. The client's constructor opens a connection but leaves it idle until start(), and its
 * callback then records events under a mutex and wakes the waiters. A client that connects needs
 * the server's port and CA file, so the server is built first. Failed setup calls throw.
 */
#include "tests/transport_core/loopbackFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace transport_test {

namespace {
// Ties the table's lifetime to an object. If opening fails the constructor throws, so the
// destructor never runs and MsQuicClose only gets a table that was opened.
struct ApiHolder {
    const QUIC_API_TABLE* table = nullptr;
    ApiHolder()
    {
        if (QUIC_FAILED(MsQuicOpen2(&table))) throw std::runtime_error("MsQuicOpen2 failed");
    }
    ~ApiHolder() { MsQuicClose(table); }
};

// The length leaves out the terminating zero: "nalo-test" gives 9. The buffer points at the
// constant itself, so it can be returned by value without owning anything.
QUIC_BUFFER alpnBuffer()
{
    return QUIC_BUFFER{uint32_t(std::strlen(kAlpn)), (uint8_t*)kAlpn};
}

// One echoed chunk: the copy lives until SEND_COMPLETE.
struct EchoChunk {
    std::vector<uint8_t> bytes;
    // Points into bytes, so bytes must not change once this is filled in.
    QUIC_BUFFER buffer{};
};
} // namespace

// The function-local static opens the table on first use, even with several threads calling, and
// closes it at program exit. If opening throws, the next call tries again.
const QUIC_API_TABLE* api()
{
    static ApiHolder holder;
    return holder.table;
}

// ---------------------------------------------------------------- server

EchoServer::EchoServer(const ServerOptions& options) : options_(options)
{
    nalo::certgen::CertOptions certOptions;
    certOptions.names = options.certNames;
    certOptions.notBeforeOffset = options.certNotBeforeOffset;
    // The files must exist before the credential is loaded further down.
    certs_ = nalo::certgen::generateCaSigned(dir_.path(), certOptions);

    QUIC_REGISTRATION_CONFIG regConfig{"echo-server", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
    if (QUIC_FAILED(api()->RegistrationOpen(&regConfig, &registration_)))
        throw std::runtime_error("RegistrationOpen");
    QUIC_SETTINGS settings{};
    // A setting counts only when its IsSet bit is on; everything left at zero here keeps the
    // library's default.
    settings.IsSet.PeerBidiStreamCount = 1;
    settings.PeerBidiStreamCount = options.peerBidiStreams;
    settings.IsSet.ServerResumptionLevel = 1;
    // Allows session resumption by ticket but no early data. Tickets cannot be sent while
    // resumption is off, which is the library's default.
    settings.ServerResumptionLevel = QUIC_SERVER_RESUME_ONLY;
    QUIC_BUFFER alpn = alpnBuffer();
    if (QUIC_FAILED(api()->ConfigurationOpen(registration_, &alpn, 1, &settings, sizeof(settings), nullptr,
                                             &configuration_)))
        throw std::runtime_error("ConfigurationOpen");
    // The key path comes first, then the certificate path. Both strings belong to certs_ and so
    // outlive the load call.
    QUIC_CERTIFICATE_FILE files{certs_.keyFile.c_str(), certs_.certFile.c_str()};
    QUIC_CREDENTIAL_CONFIG cred{};
    cred.Type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE;
    cred.CertificateFile = &files;
    if (QUIC_FAILED(api()->ConfigurationLoadCredential(configuration_, &cred)))
        throw std::runtime_error("ConfigurationLoadCredential");
    // The callbacks get this object as their context, so it must stay at its address until the
    // destructor has closed the registration.
    if (QUIC_FAILED(api()->ListenerOpen(registration_, onListener, this, &listener_)))
        throw std::runtime_error("ListenerOpen");
    // A zeroed address with only the family set means any local address and port 0, so the system
    // picks a free port and servers do not collide.
    QUIC_ADDR local{};
    QuicAddrSetFamily(&local, options.family);
    if (QUIC_FAILED(api()->ListenerStart(listener_, &alpn, 1, &local)))
        throw std::runtime_error("ListenerStart");
    // The chosen port is known only once the listener has started, so it is read back here for
    // clients to use.
    QUIC_ADDR bound{};
    uint32_t len = sizeof(bound);
    if (QUIC_FAILED(api()->GetParam(listener_, QUIC_PARAM_LISTENER_LOCAL_ADDRESS, &len, &bound)))
        throw std::runtime_error("GetParam(LISTENER_LOCAL_ADDRESS)");
    port_ = QuicAddrGetPort(&bound);
}

EchoServer::~EchoServer()
{
    // The listener goes first so that no new connection arrives during teardown. RegistrationClose
    // comes last because it waits for the connections, which onConnection closes as their final
    // events arrive. A client that shares this registration must be finished by then, since the
    // shutdown below covers its connections too.
    if (listener_) api()->ListenerClose(listener_);
    // Peers that closed silently would otherwise hold us until idle timeout.
    if (registration_) api()->RegistrationShutdown(registration_, QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT, 0);
    if (configuration_) api()->ConfigurationClose(configuration_);
    if (registration_) api()->RegistrationClose(registration_);
}

std::string EchoServer::lastClientAlpnList()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return clientAlpnList_;
}

int EchoServer::acceptedConnections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

// Gives up after kWait and then returns an empty string. The flag is not reset, so once one
// resumption has been seen, later calls return at once with the most recent state.
std::string EchoServer::waitResumedState()
{
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, kWait, [this] { return sawResumed_; });
    return resumedState_;
}

int EchoServer::resumedConnections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return resumed_;
}

QUIC_STATUS QUIC_API EchoServer::onListener(HQUIC, void* ctx, QUIC_LISTENER_EVENT* ev)
{
    auto* self = static_cast<EchoServer*>(ctx);
    // Other listener events need no action beyond success.
    if (ev->Type != QUIC_LISTENER_EVENT_NEW_CONNECTION) return QUIC_STATUS_SUCCESS;
    // Refused before a handler is set or the count goes up, so acceptedConnections() leaves out
    // these attempts and the handle stays with the library.
    if (self->options_.rejectConnections) return QUIC_STATUS_CONNECTION_REFUSED;
    HQUIC conn = ev->NEW_CONNECTION.Connection;
    // The handler must be in place before this callback accepts the connection, because later
    // events go to it. From then on the server owns the handle and onConnection closes it.
    api()->SetCallbackHandler(conn, (void*)onConnection, self);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++self->accepted_;
        const QUIC_NEW_CONNECTION_INFO* info = ev->NEW_CONNECTION.Info;
        // Copied by length because the event's data is valid only during the callback and is not a
        // C string.
        self->clientAlpnList_.assign((const char*)info->ClientAlpnList, info->ClientAlpnListLength);
    }
    // PENDING is this call's success value, since the handshake continues in the background. Any
    // other status becomes an error, which rejects the connection.
    return api()->ConnectionSetConfiguration(conn, self->configuration_) == QUIC_STATUS_PENDING
               ? QUIC_STATUS_SUCCESS
               : QUIC_STATUS_INTERNAL_ERROR;
}

QUIC_STATUS QUIC_API EchoServer::onConnection(HQUIC conn, void* ctx, QUIC_CONNECTION_EVENT* ev)
{
    auto* self = static_cast<EchoServer*>(ctx);
    switch (ev->Type) {
    case QUIC_CONNECTION_EVENT_CONNECTED:
        // Tickets can be sent only after the handshake, hence here. The 14 bytes of
        // "resume-state-7" travel inside the ticket and come back in RESUMED when a client
        // presents it.
        if (self->options_.sendTicket)
            api()->ConnectionSendResumptionTicket(conn, QUIC_SEND_RESUMPTION_FLAG_NONE,
                                                  uint16_t(std::strlen(kTicketState)),
                                                  (const uint8_t*)kTicketState);
        if (ev->CONNECTED.SessionResumed) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            ++self->resumed_;
        }
        break;
    case QUIC_CONNECTION_EVENT_RESUMED: {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->resumedState_.assign((const char*)ev->RESUMED.ResumptionState,
                                   ev->RESUMED.ResumptionStateLength);
        // A separate flag, so that a resumption carrying empty state still ends the wait.
        self->sawResumed_ = true;
        self->cv_.notify_all();
        break;
    }
    case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED:
        // The stream needs its handler before this callback returns, or its first events would
        // have nowhere to go.
        api()->SetCallbackHandler(ev->PEER_STREAM_STARTED.Stream, (void*)onStream, self);
        break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
        api()->ConnectionClose(conn); // close from inside the final callback
        break;
    default: break;
    }
    return QUIC_STATUS_SUCCESS;
}

// Echoes each RECEIVE as one send on the same stream. The peer's end of sending is answered with
// our own, and the handle is closed in the stream's last event.
QUIC_STATUS QUIC_API EchoServer::onStream(HQUIC stream, void*, QUIC_STREAM_EVENT* ev)
{
    switch (ev->Type) {
    case QUIC_STREAM_EVENT_RECEIVE: {
        // An empty RECEIVE only carries the end of the stream. There is nothing to echo, and
        // PEER_SEND_SHUTDOWN deals with the end.
        if (ev->RECEIVE.TotalBufferLength == 0) break;
        // The receive buffers go back to the transport when the callback returns success, but the
        // send outlives the callback, so the pieces are joined into a copy on the heap.
        auto* chunk = new EchoChunk();
        for (uint32_t i = 0; i < ev->RECEIVE.BufferCount; ++i)
            chunk->bytes.insert(chunk->bytes.end(), ev->RECEIVE.Buffers[i].Buffer,
                                ev->RECEIVE.Buffers[i].Buffer + ev->RECEIVE.Buffers[i].Length);
        // Filled in after the last insert, because growing the vector can move its data.
        chunk->buffer = QUIC_BUFFER{uint32_t(chunk->bytes.size()), chunk->bytes.data()};
        // An accepted send hands the chunk over to SEND_COMPLETE, which gets it back as context. A
        // refused send raises no such event, so the chunk is freed here.
        if (QUIC_FAILED(api()->StreamSend(stream, &chunk->buffer, 1, QUIC_SEND_FLAG_NONE, chunk)))
            delete chunk;
        break;
    }
    case QUIC_STREAM_EVENT_SEND_COMPLETE:
        // This also runs for canceled sends, so a chunk is freed even when its stream is aborted.
        delete static_cast<EchoChunk*>(ev->SEND_COMPLETE.ClientContext);
        break;
    case QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN:
        // A graceful shutdown sends FIN after the echoes already queued. Without it the client
        // would wait for SHUTDOWN_COMPLETE until its time limit.
        api()->StreamShutdown(stream, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
        break;
    case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE: api()->StreamClose(stream); break;
    default: break;
    }
    return QUIC_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- client

RecordingClient::RecordingClient(const ClientOptions& options)
{
    QUIC_REGISTRATION_CONFIG regConfig{"client", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
    if (QUIC_FAILED(api()->RegistrationOpen(&regConfig, &registration_)))
        throw std::runtime_error("RegistrationOpen");
    QUIC_SETTINGS settings{};
    // Zero in this and the next two options leaves the IsSet bit off, so the library's default
    // applies. An explicit zero cannot be requested through ClientOptions.
    if (options.peerBidiStreams) {
        settings.IsSet.PeerBidiStreamCount = 1;
        settings.PeerBidiStreamCount = options.peerBidiStreams;
    }
    if (options.idleTimeoutMs) {
        settings.IsSet.IdleTimeoutMs = 1;
        settings.IdleTimeoutMs = options.idleTimeoutMs;
    }
    if (options.keepAliveMs) {
        settings.IsSet.KeepAliveIntervalMs = 1;
        settings.KeepAliveIntervalMs = options.keepAliveMs;
    }
    QUIC_BUFFER alpn = alpnBuffer();
    if (QUIC_FAILED(api()->ConfigurationOpen(registration_, &alpn, 1, &settings, sizeof(settings), nullptr,
                                             &configuration_)))
        throw std::runtime_error("ConfigurationOpen");
    QUIC_CREDENTIAL_CONFIG cred{};
    cred.Type = QUIC_CREDENTIAL_TYPE_NONE;
    cred.Flags = QUIC_CREDENTIAL_FLAG_CLIENT;
    if (options.noValidation) cred.Flags |= QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION;
    if (!options.caFile.empty()) {
        cred.Flags |= QUIC_CREDENTIAL_FLAG_SET_CA_CERTIFICATE_FILE;
        cred.CaCertificateFile = options.caFile.c_str();
    }
    if (QUIC_FAILED(api()->ConfigurationLoadCredential(configuration_, &cred)))
        throw std::runtime_error("ConfigurationLoadCredential");
    if (QUIC_FAILED(api()->ConnectionOpen(registration_, onConnection, this, &connection_)))
        throw std::runtime_error("ConnectionOpen");
    // The ticket has to be set before the connection starts, so it is done here and not in
    // start().
    if (!options.ticket.empty() &&
        QUIC_FAILED(api()->SetParam(connection_, QUIC_PARAM_CONN_RESUMPTION_TICKET,
                                    uint32_t(options.ticket.size()), options.ticket.data())))
        throw std::runtime_error("SetParam(RESUMPTION_TICKET)");
}

RecordingClient::~RecordingClient()
{
    closeNow();
    if (configuration_) api()->ConfigurationClose(configuration_);
    if (registration_) api()->RegistrationClose(registration_);
}

// Takes the handle out under the lock, so just one caller closes it. A second call, or a call
// after the callback has closed the connection, finds null and does nothing.
void RecordingClient::closeNow()
{
    HQUIC c = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(c, connection_);
    }
    // Must run without the mutex: the call blocks while SHUTDOWN_COMPLETE is delivered to
    // onConnection, which locks the same mutex and would deadlock.
    if (c) api()->ConnectionClose(c);
}

// Returns PENDING when the attempt is under way. The outcome arrives later as an event, so callers
// follow up with waitConnected().
QUIC_STATUS RecordingClient::start(const char* host, uint16_t port, QUIC_ADDRESS_FAMILY family)
{
    return api()->ConnectionStart(connection_, configuration_, family, host, port);
}

bool RecordingClient::waitFor(const std::function<bool()>& pred)
{
    return waitFor(pred, kWait);
}

// The predicate runs with the mutex held, so it reads the fields directly and must not lock
// mutex() itself. The result is the predicate's last value, hence false on timeout.
bool RecordingClient::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, pred);
}

// Also wakes on shutdownComplete, so a failed handshake returns false promptly and does not use up
// the whole 10 s.
bool RecordingClient::waitConnected()
{
    return waitFor([this] { return connected || shutdownComplete; }) && connected;
}

bool RecordingClient::waitShutdownComplete()
{
    return waitFor([this] { return shutdownComplete; });
}

QUIC_STATUS QUIC_API RecordingClient::onConnection(HQUIC conn, void* ctx, QUIC_CONNECTION_EVENT* ev)
{
    auto* self = static_cast<RecordingClient*>(ctx);
    bool closeHere = false;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // Recorded before the switch, so events without a case of their own appear in the list
        // too.
        self->events.push_back(ev->Type);
        switch (ev->Type) {
        case QUIC_CONNECTION_EVENT_CONNECTED:
            self->connected = true;
            self->resumed = ev->CONNECTED.SessionResumed;
            self->alpn.assign((const char*)ev->CONNECTED.NegotiatedAlpn, ev->CONNECTED.NegotiatedAlpnLength);
            break;
        case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT:
            // Set only when the transport ends the connection; after a shutdown requested by the
            // application it keeps its initial success value.
            self->transportStatus = ev->SHUTDOWN_INITIATED_BY_TRANSPORT.Status;
            break;
        case QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED:
            self->tickets.emplace_back(ev->RESUMPTION_TICKET_RECEIVED.ResumptionTicket,
                                       ev->RESUMPTION_TICKET_RECEIVED.ResumptionTicket +
                                           ev->RESUMPTION_TICKET_RECEIVED.ResumptionTicketLength);
            break;
        case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
            self->shutdownComplete = true;
            // AppCloseInProgress means the event came from inside a ConnectionClose call, such as
            // the one in closeNow(). Closing again would close the handle twice.
            if (self->closeInShutdownComplete && !ev->SHUTDOWN_COMPLETE.AppCloseInProgress) {
                closeHere = true;
                // Cleared under the lock, so the destructor's closeNow() finds nothing left to
                // close.
                self->connection_ = nullptr;
            }
            break;
        default: break;
        }
    }
    // The member is already null, so the handle passed to the callback is used.
    if (closeHere) api()->ConnectionClose(conn);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->cv_.notify_all();
    return QUIC_STATUS_SUCCESS;
}

} // namespace transport_test
