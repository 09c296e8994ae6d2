#include "tests/support/quic/quicHarness.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace nalo::testsupport {
namespace {

std::atomic<const QUIC_API_TABLE*> gApi{nullptr};

void require(QUIC_STATUS status, const char* call)
{
    if (QUIC_FAILED(status)) {
        throw std::runtime_error(std::string(call) + " failed with status " + std::to_string(status));
    }
}

// The QUIC_BUFFER array and its bytes of one send; freed at SEND_COMPLETE.
struct SendBlock {
    std::string bytes;
    QUIC_BUFFER buffer{};
};

std::vector<QUIC_BUFFER> alpnBuffers(const std::vector<std::string>& alpns)
{
    std::vector<QUIC_BUFFER> out;
    for (const std::string& alpn : alpns) {
        out.push_back(QUIC_BUFFER{static_cast<uint32_t>(alpn.size()),
                                  reinterpret_cast<uint8_t*>(const_cast<char*>(alpn.data()))});
    }
    return out;
}

} // namespace

const QUIC_API_TABLE* api()
{
    return gApi.load();
}

void CallbacksInFlight::enter()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
}

void CallbacksInFlight::leave()
{
    // Notify under the lock: the waiter may free this object as soon as it
    // sees zero, so nothing here may touch it after the unlock.
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    idle_.notify_all();
}

bool CallbacksInFlight::waitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

// ---------------------------------------------------------------- TestStream

TestStream::TestStream(TestConnection& connection, StreamBehaviour behaviour)
    : connection_(connection), behaviour_(std::move(behaviour))
{}

TestStream::~TestStream()
{
    close();
    inFlight_.waitIdle();
}

QUIC_STATUS TestStream::open(QUIC_STREAM_OPEN_FLAGS flags)
{
    HQUIC stream = nullptr;
    QUIC_STATUS status = api()->StreamOpen(connection_.handle(), flags, &TestStream::callback, this, &stream);
    if (QUIC_SUCCEEDED(status)) handle_.store(stream);
    return status;
}

void TestStream::adoptPeerStream(HQUIC stream)
{
    handle_.store(stream);
    api()->SetCallbackHandler(stream, reinterpret_cast<void*>(&TestStream::callback), this);
}

QUIC_STATUS TestStream::start(QUIC_STREAM_START_FLAGS flags)
{
    return api()->StreamStart(handle(), flags);
}

QUIC_STATUS TestStream::send(const std::string& bytes, QUIC_SEND_FLAGS flags)
{
    auto block = std::make_unique<SendBlock>();
    block->bytes = bytes;
    block->buffer.Length = static_cast<uint32_t>(block->bytes.size());
    block->buffer.Buffer = reinterpret_cast<uint8_t*>(block->bytes.data());
    sendsAccepted_.fetch_add(1);
    QUIC_STATUS status =
        api()->StreamSend(handle(), &block->buffer, block->bytes.empty() ? 0 : 1, flags, block.get());
    if (QUIC_FAILED(status)) {
        sendsAccepted_.fetch_sub(1);
        return status;
    }
    block.release(); // owned by the transport until SEND_COMPLETE
    return status;
}

QUIC_STATUS TestStream::shutdown(QUIC_STREAM_SHUTDOWN_FLAGS flags, QUIC_UINT62 errorCode)
{
    return api()->StreamShutdown(handle(), flags, errorCode);
}

void TestStream::close()
{
    HQUIC stream = handle_.exchange(nullptr);
    if (stream != nullptr) api()->StreamClose(stream);
}

std::string TestStream::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

QUIC_STATUS QUIC_API TestStream::callback(HQUIC, void* context, QUIC_STREAM_EVENT* event)
{
    return static_cast<TestStream*>(context)->onEvent(event);
}

QUIC_STATUS TestStream::onEvent(QUIC_STREAM_EVENT* event)
{
    CallbacksInFlight::Scope running(inFlight_);
    RecordedEvent r;
    r.owner = this;
    r.source = Source::Stream;
    r.type = static_cast<uint32_t>(event->Type);
    std::string echoBytes;
    switch (event->Type) {
    case QUIC_STREAM_EVENT_START_COMPLETE:
        r.status = event->START_COMPLETE.Status;
        r.id = event->START_COMPLETE.ID;
        break;
    case QUIC_STREAM_EVENT_RECEIVE: {
        r.offset = event->RECEIVE.AbsoluteOffset;
        r.fin = (event->RECEIVE.Flags & QUIC_RECEIVE_FLAG_FIN) != 0;
        for (uint32_t i = 0; i < event->RECEIVE.BufferCount; ++i) {
            r.bytes.append(reinterpret_cast<const char*>(event->RECEIVE.Buffers[i].Buffer),
                           event->RECEIVE.Buffers[i].Length);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        received_ += r.bytes;
        if (behaviour_.echo) echoBytes = r.bytes;
        break;
    }
    case QUIC_STREAM_EVENT_SEND_COMPLETE: {
        r.canceled = event->SEND_COMPLETE.Canceled != 0;
        r.clientContext = event->SEND_COMPLETE.ClientContext;
        std::unique_ptr<SendBlock> done(static_cast<SendBlock*>(event->SEND_COMPLETE.ClientContext));
        if (r.canceled) sendsCanceled_.fetch_add(1);
        sendsCompleted_.fetch_add(1);
        break;
    }
    case QUIC_STREAM_EVENT_PEER_SEND_ABORTED: r.errorCode = event->PEER_SEND_ABORTED.ErrorCode; break;
    case QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED: r.errorCode = event->PEER_RECEIVE_ABORTED.ErrorCode; break;
    case QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE:
        r.graceful = event->SEND_SHUTDOWN_COMPLETE.Graceful != 0;
        break;
    case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE:
        r.connectionShutdown = event->SHUTDOWN_COMPLETE.ConnectionShutdown != 0;
        r.appCloseInProgress = event->SHUTDOWN_COMPLETE.AppCloseInProgress != 0;
        r.connectionShutdownByApp = event->SHUTDOWN_COMPLETE.ConnectionShutdownByApp != 0;
        r.connectionClosedRemotely = event->SHUTDOWN_COMPLETE.ConnectionClosedRemotely != 0;
        r.errorCode = event->SHUTDOWN_COMPLETE.ConnectionErrorCode;
        r.status = event->SHUTDOWN_COMPLETE.ConnectionCloseStatus;
        break;
    default: break;
    }
    const bool isShutdownComplete = event->Type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
    const bool appClosing = isShutdownComplete && event->SHUTDOWN_COMPLETE.AppCloseInProgress;
    connection_.log().record(std::move(r));

    if (!echoBytes.empty()) send(echoBytes);
    if (behaviour_.echo && event->Type == QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN) send({}, QUIC_SEND_FLAG_FIN);

    QUIC_STATUS result = QUIC_STATUS_SUCCESS;
    if (behaviour_.hook) result = behaviour_.hook(*this, event);
    if (isShutdownComplete && !appClosing) {
        // The last event: release the handle here. With a close under way it is
        // either our own StreamClose (handle already taken) or the connection's
        // close, after which the owner still closes the stream handle itself.
        HQUIC stream = handle_.exchange(nullptr);
        if (stream != nullptr) api()->StreamClose(stream);
    }
    return result;
}

// ------------------------------------------------------------ TestConnection

TestConnection::TestConnection(EventLog& log, ConnectionBehaviour behaviour)
    : log_(log), behaviour_(std::move(behaviour))
{}

TestConnection::~TestConnection()
{
    close();
    inFlight_.waitIdle();
}

QUIC_STATUS TestConnection::open(HQUIC registration)
{
    HQUIC connection = nullptr;
    QUIC_STATUS status = api()->ConnectionOpen(registration, &TestConnection::callback, this, &connection);
    if (QUIC_SUCCEEDED(status)) handle_.store(connection);
    registration_ = registration;
    return status;
}

void TestConnection::adoptServerConnection(HQUIC connection)
{
    handle_.store(connection);
    api()->SetCallbackHandler(connection, reinterpret_cast<void*>(&TestConnection::callback), this);
}

QUIC_STATUS TestConnection::start(HQUIC configuration, const std::string& host, uint16_t port,
                                  QUIC_ADDRESS_FAMILY family)
{
    return api()->ConnectionStart(handle(), configuration, family, host.c_str(), port);
}

void TestConnection::shutdown(QUIC_CONNECTION_SHUTDOWN_FLAGS flags, QUIC_UINT62 errorCode)
{
    api()->ConnectionShutdown(handle(), flags, errorCode);
}

void TestConnection::close()
{
    std::vector<TestStream*> all = streams();
    for (TestStream* stream : all) stream->close();
    closeHandleOnly();
}

void TestConnection::closeHandleOnly()
{
    HQUIC connection = handle_.exchange(nullptr);
    if (connection != nullptr) api()->ConnectionClose(connection);
}

TestStream* TestConnection::addStream(StreamBehaviour behaviour, bool peer)
{
    auto stream = std::make_unique<TestStream>(*this, std::move(behaviour));
    TestStream* raw = stream.get();
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.push_back(std::move(stream));
    if (peer) peerStreams_.push_back(raw);
    return raw;
}

TestStream* TestConnection::openStream()
{
    return openStream(StreamBehaviour());
}

TestStream* TestConnection::openStream(StreamBehaviour behaviour, QUIC_STREAM_OPEN_FLAGS flags)
{
    TestStream* stream = addStream(std::move(behaviour), false);
    require(stream->open(flags), "StreamOpen");
    return stream;
}

std::vector<TestStream*> TestConnection::streams() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<TestStream*> out;
    for (const auto& stream : streams_) out.push_back(stream.get());
    return out;
}

TestStream* TestConnection::waitPeerStream(size_t index, std::chrono::milliseconds timeout)
{
    if (!log_.waitForCount(this, QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED, index + 1, timeout))
        return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    return index < peerStreams_.size() ? peerStreams_[index] : nullptr;
}

std::string TestConnection::lastTicket() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastTicket_;
}

QUIC_STATUS QUIC_API TestConnection::callback(HQUIC, void* context, QUIC_CONNECTION_EVENT* event)
{
    return static_cast<TestConnection*>(context)->onEvent(event);
}

QUIC_STATUS TestConnection::onEvent(QUIC_CONNECTION_EVENT* event)
{
    CallbacksInFlight::Scope running(inFlight_);
    RecordedEvent r;
    r.owner = this;
    r.source = Source::Connection;
    r.type = static_cast<uint32_t>(event->Type);
    switch (event->Type) {
    case QUIC_CONNECTION_EVENT_CONNECTED:
        r.sessionResumed = event->CONNECTED.SessionResumed != 0;
        r.bytes.assign(reinterpret_cast<const char*>(event->CONNECTED.NegotiatedAlpn),
                       event->CONNECTED.NegotiatedAlpnLength);
        break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT:
        r.status = event->SHUTDOWN_INITIATED_BY_TRANSPORT.Status;
        r.errorCode = event->SHUTDOWN_INITIATED_BY_TRANSPORT.ErrorCode;
        break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER:
        r.errorCode = event->SHUTDOWN_INITIATED_BY_PEER.ErrorCode;
        break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
        r.handshakeCompleted = event->SHUTDOWN_COMPLETE.HandshakeCompleted != 0;
        r.appCloseInProgress = event->SHUTDOWN_COMPLETE.AppCloseInProgress != 0;
        break;
    case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED: {
        TestStream* stream = addStream(behaviour_.peerStreams, true);
        stream->adoptPeerStream(event->PEER_STREAM_STARTED.Stream);
        r.clientContext = stream;
        break;
    }
    case QUIC_CONNECTION_EVENT_RESUMED:
        r.bytes.assign(reinterpret_cast<const char*>(event->RESUMED.ResumptionState),
                       event->RESUMED.ResumptionStateLength);
        break;
    case QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED: {
        r.bytes.assign(reinterpret_cast<const char*>(event->RESUMPTION_TICKET_RECEIVED.ResumptionTicket),
                       event->RESUMPTION_TICKET_RECEIVED.ResumptionTicketLength);
        std::lock_guard<std::mutex> lock(mutex_);
        lastTicket_ = r.bytes;
        break;
    }
    default: break;
    }
    const bool isShutdownComplete = event->Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
    const bool appClosing = isShutdownComplete && event->SHUTDOWN_COMPLETE.AppCloseInProgress;
    log_.record(std::move(r));

    if (event->Type == QUIC_CONNECTION_EVENT_CONNECTED && behaviour_.sendTicket) {
        const std::string& state = behaviour_.ticketState;
        api()->ConnectionSendResumptionTicket(handle(), QUIC_SEND_RESUMPTION_FLAG_FINAL,
                                              static_cast<uint16_t>(state.size()),
                                              reinterpret_cast<const uint8_t*>(state.data()));
    }
    QUIC_STATUS result = QUIC_STATUS_SUCCESS;
    if (behaviour_.hook) result = behaviour_.hook(*this, event);
    if (isShutdownComplete && behaviour_.closeOnShutdownComplete && !appClosing) closeHandleOnly();
    return result;
}

// ------------------------------------------------------------------ Settings

Settings& Settings::idleTimeoutMs(uint64_t ms)
{
    value.IsSet.IdleTimeoutMs = 1;
    value.IdleTimeoutMs = ms;
    return *this;
}
Settings& Settings::handshakeIdleTimeoutMs(uint64_t ms)
{
    value.IsSet.HandshakeIdleTimeoutMs = 1;
    value.HandshakeIdleTimeoutMs = ms;
    return *this;
}
Settings& Settings::peerBidiStreamCount(uint16_t n)
{
    value.IsSet.PeerBidiStreamCount = 1;
    value.PeerBidiStreamCount = n;
    return *this;
}
Settings& Settings::peerUnidiStreamCount(uint16_t n)
{
    value.IsSet.PeerUnidiStreamCount = 1;
    value.PeerUnidiStreamCount = n;
    return *this;
}
Settings& Settings::serverResumptionLevel(QUIC_SERVER_RESUMPTION_LEVEL level)
{
    value.IsSet.ServerResumptionLevel = 1;
    value.ServerResumptionLevel = level;
    return *this;
}
Settings& Settings::keepAliveIntervalMs(uint32_t ms)
{
    value.IsSet.KeepAliveIntervalMs = 1;
    value.KeepAliveIntervalMs = ms;
    return *this;
}

Settings& Settings::congestionControl(QUIC_CONGESTION_CONTROL_ALGORITHM algorithm)
{
    value.IsSet.CongestionControlAlgorithm = 1;
    value.CongestionControlAlgorithm = static_cast<uint16_t>(algorithm);
    return *this;
}

// ------------------------------------------------------------------- Harness

Harness::Harness() : dir_("nalo-transport-test")
{
    certs_ = certgen::generateCaSigned(dir_.path());
    const QUIC_API_TABLE* table = nullptr;
    require(MsQuicOpen2(&table), "MsQuicOpen2");
    gApi.store(table);
    QUIC_REGISTRATION_CONFIG config{"nalo-transport-test", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
    registration_ = tools::QuicHandle(api()->RegistrationClose);
    require(api()->RegistrationOpen(&config, registration_.out()), "RegistrationOpen");
}

HQUIC Harness::openRegistration()
{
    QUIC_REGISTRATION_CONFIG config{"nalo-transport-test-extra", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
    tools::QuicHandle registration(api()->RegistrationClose);
    require(api()->RegistrationOpen(&config, registration.out()), "RegistrationOpen");
    extraRegistrations_.push_back(std::move(registration));
    return extraRegistrations_.back().get();
}

void Harness::closeRegistration(HQUIC registration)
{
    for (TestConnection* client : clientsSnapshot()) {
        if (client->registration() == registration) client->close();
    }
    configurations_.erase(
        std::remove_if(configurations_.begin(), configurations_.end(),
                       [registration](const Configuration& c) { return c.registration == registration; }),
        configurations_.end());
    extraRegistrations_.erase(
        std::remove_if(extraRegistrations_.begin(), extraRegistrations_.end(),
                       [registration](const tools::QuicHandle& r) { return r.get() == registration; }),
        extraRegistrations_.end());
}

std::vector<TestConnection*> Harness::clientsSnapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<TestConnection*> out;
    for (const auto& client : clients_) out.push_back(client.get());
    return out;
}

Harness::~Harness()
{
    // Children before parents: client streams and connections, the listener,
    // then server connections, configurations, the registration, the library.
    std::vector<std::unique_ptr<TestConnection>> clients;
    std::vector<std::unique_ptr<TestConnection>> servers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clients.swap(clients_);
    }
    clients.clear();
    listener_.reset();
    inFlight_.waitIdle();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        servers.swap(serverConnections_);
    }
    servers.clear();
    configurations_.clear();
    extraRegistrations_.clear();
    registration_.reset();
    MsQuicClose(api());
}

HQUIC Harness::openConfiguration(HQUIC registration, const std::vector<std::string>& alpnList,
                                 const QUIC_SETTINGS& settings)
{
    std::vector<QUIC_BUFFER> alpns = alpnBuffers(alpnList);
    tools::QuicHandle configuration(api()->ConfigurationClose);
    require(api()->ConfigurationOpen(registration, alpns.data(), static_cast<uint32_t>(alpns.size()),
                                     &settings, sizeof(QUIC_SETTINGS), nullptr, configuration.out()),
            "ConfigurationOpen");
    configurations_.push_back(Configuration{registration, std::move(configuration)});
    return configurations_.back().handle.get();
}

HQUIC Harness::serverConfiguration(const ServerOptions& options)
{
    HQUIC configuration = openConfiguration(registration_.get(), options.alpns, options.settings.value);
    QUIC_CERTIFICATE_FILE files{};
    const std::string key = options.keyFile.empty() ? certs_.keyFile : options.keyFile;
    const std::string cert = options.certFile.empty() ? certs_.certFile : options.certFile;
    files.PrivateKeyFile = key.c_str();
    files.CertificateFile = cert.c_str();
    QUIC_CREDENTIAL_CONFIG credentials{};
    credentials.Type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE;
    credentials.Flags = QUIC_CREDENTIAL_FLAG_NONE;
    credentials.CertificateFile = &files;
    require(api()->ConfigurationLoadCredential(configuration, &credentials), "ConfigurationLoadCredential");
    return configuration;
}

HQUIC Harness::clientConfiguration()
{
    return clientConfiguration(ClientOptions());
}

HQUIC Harness::clientConfiguration(const ClientOptions& options)
{
    HQUIC registration = options.registration != nullptr ? options.registration : registration_.get();
    HQUIC configuration = openConfiguration(registration, options.alpns, options.settings.value);
    QUIC_CREDENTIAL_CONFIG credentials{};
    credentials.Type = QUIC_CREDENTIAL_TYPE_NONE;
    credentials.Flags = QUIC_CREDENTIAL_FLAG_CLIENT;
    if (options.noValidation) credentials.Flags |= QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION;
    const std::string ca = options.caFile.empty() ? certs_.caCertFile : options.caFile;
    if (ca != "-") {
        credentials.Flags |= QUIC_CREDENTIAL_FLAG_SET_CA_CERTIFICATE_FILE;
        credentials.CaCertificateFile = ca.c_str();
    }
    require(api()->ConfigurationLoadCredential(configuration, &credentials), "ConfigurationLoadCredential");
    return configuration;
}

uint16_t Harness::startServer()
{
    return startServer(ServerOptions());
}

uint16_t Harness::startServer(const ServerOptions& options)
{
    serverConfig_ = serverConfiguration(options);
    serverBehaviour_ = options.behaviour;
    serverBehaviour_.closeOnShutdownComplete = true;
    refuseConnections_ = options.refuseConnections;
    listener_ = tools::QuicHandle(api()->ListenerClose);
    require(api()->ListenerOpen(registration_.get(), &Harness::listenerCallback, this, listener_.out()),
            "ListenerOpen");
    QUIC_ADDR address{};
    switch (options.listenOn) {
    case ListenOn::Ipv4Loopback:
        address.Ipv4.sin_family = AF_INET;
        address.Ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        break;
    case ListenOn::Ipv6Loopback:
        address.Ipv6.sin6_family = AF_INET6;
        address.Ipv6.sin6_addr = in6addr_loopback;
        break;
    case ListenOn::AnyFamily: QuicAddrSetFamily(&address, QUIC_ADDRESS_FAMILY_UNSPEC); break;
    }
    std::vector<QUIC_BUFFER> alpns = alpnBuffers(options.alpns);
    require(
        api()->ListenerStart(listener_.get(), alpns.data(), static_cast<uint32_t>(alpns.size()), &address),
        "ListenerStart");
    QUIC_ADDR bound{};
    uint32_t length = sizeof bound;
    require(api()->GetParam(listener_.get(), QUIC_PARAM_LISTENER_LOCAL_ADDRESS, &length, &bound), "GetParam");
    serverPort_ = QuicAddrGetPort(&bound);
    return serverPort_;
}

QUIC_STATUS QUIC_API Harness::listenerCallback(HQUIC, void* context, QUIC_LISTENER_EVENT* event)
{
    return static_cast<Harness*>(context)->onListenerEvent(event);
}

QUIC_STATUS Harness::onListenerEvent(QUIC_LISTENER_EVENT* event)
{
    CallbacksInFlight::Scope running(inFlight_);
    RecordedEvent r;
    r.owner = this;
    r.source = Source::Listener;
    r.type = static_cast<uint32_t>(event->Type);
    if (event->Type != QUIC_LISTENER_EVENT_NEW_CONNECTION) {
        log_.record(std::move(r));
        return QUIC_STATUS_SUCCESS;
    }
    const QUIC_NEW_CONNECTION_INFO* info = event->NEW_CONNECTION.Info;
    if (info->ServerName != nullptr) r.serverName.assign(info->ServerName, info->ServerNameLength);
    if (info->NegotiatedAlpn != nullptr) {
        r.bytes.assign(reinterpret_cast<const char*>(info->NegotiatedAlpn), info->NegotiatedAlpnLength);
    }
    if (info->ClientAlpnList != nullptr) {
        r.clientAlpnList.assign(reinterpret_cast<const char*>(info->ClientAlpnList),
                                info->ClientAlpnListLength);
    }
    if (refuseConnections_) {
        r.status = QUIC_STATUS_CONNECTION_REFUSED;
        log_.record(std::move(r));
        return QUIC_STATUS_CONNECTION_REFUSED; // the transport keeps and ends the handle
    }
    auto connection = std::make_unique<TestConnection>(log_, serverBehaviour_);
    TestConnection* raw = connection.get();
    r.clientContext = raw;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        serverConnections_.push_back(std::move(connection));
    }
    raw->adoptServerConnection(event->NEW_CONNECTION.Connection);
    const QUIC_STATUS status =
        api()->ConnectionSetConfiguration(event->NEW_CONNECTION.Connection, serverConfig_);
    r.status = status;
    log_.record(std::move(r));
    return QUIC_FAILED(status) ? status : QUIC_STATUS_SUCCESS;
}

TestConnection* Harness::waitServerConnection(size_t index, std::chrono::milliseconds timeout)
{
    if (!log_.waitForCount(this, QUIC_LISTENER_EVENT_NEW_CONNECTION, index + 1, timeout)) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    return index < serverConnections_.size() ? serverConnections_[index].get() : nullptr;
}

size_t Harness::serverConnectionCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return serverConnections_.size();
}

TestConnection* Harness::newClient()
{
    return newClient(ConnectionBehaviour());
}

TestConnection* Harness::newClient(ConnectionBehaviour behaviour)
{
    return newClient(std::move(behaviour), nullptr);
}

TestConnection* Harness::newClient(ConnectionBehaviour behaviour, HQUIC registration)
{
    auto connection = std::make_unique<TestConnection>(log_, std::move(behaviour));
    TestConnection* raw = connection.get();
    require(raw->open(registration != nullptr ? registration : registration_.get()), "ConnectionOpen");
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.push_back(std::move(connection));
    return raw;
}

TestConnection* Harness::connect(HQUIC configuration, uint16_t port)
{
    return connect(configuration, port, "127.0.0.1", ConnectionBehaviour());
}

TestConnection* Harness::connect(HQUIC configuration, uint16_t port, const std::string& host,
                                 ConnectionBehaviour behaviour)
{
    TestConnection* client = newClient(std::move(behaviour));
    require(client->start(configuration, host, port), "ConnectionStart");
    return client;
}

bool Harness::waitConnected(TestConnection* client, std::chrono::milliseconds timeout)
{
    if (!log_.waitFor(client, QUIC_CONNECTION_EVENT_CONNECTED, timeout)) return false;
    TestConnection* server = waitServerConnection(serverConnectionCount() - 1, timeout);
    return server != nullptr && log_.waitFor(server, QUIC_CONNECTION_EVENT_CONNECTED, timeout);
}

std::string patternBytes(size_t length, uint32_t seed)
{
    std::string out(length, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u; // cheap LCG: enough to expose misplaced bytes
        out[i] = static_cast<char>((state >> 16) ^ (i >> 8));
    }
    return out;
}

} // namespace nalo::testsupport
