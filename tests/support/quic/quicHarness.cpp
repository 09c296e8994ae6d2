/*
 * Runs a msquic server and its clients in one process for tests. The constructor makes the
 * certificates, opens the library and a registration, and the configurations, the listener and the
 * connections all hang below that. startServer stores what the listener callback needs; the
 * callback, on a transport thread, wraps each accepted connection in a TestConnection and logs an
 * event, and the test waits on the log and then fetches the wrapper by index. mutex_ guards the
 * two connection lists, which both sides touch.
 */
#include "tests/support/quic/quicHarness.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace nalo::testsupport {
namespace {

// Null until a Harness has been constructed. Atomic because callbacks on the transport's threads
// read it through api() as well.
std::atomic<const QUIC_API_TABLE*> gApi{nullptr};

// The buffers point into the strings of alpns without copying, so the list must outlive the call
// that uses them.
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

// QUIC_FAILED does not count a pending status as a failure, so calls that finish asynchronously
// pass.
void require(QUIC_STATUS status, const char* call)
{
    if (QUIC_FAILED(status)) {
        throw std::runtime_error(std::string(call) + " failed with status " + std::to_string(status));
    }
}

Settings& Settings::congestionControl(QUIC_CONGESTION_CONTROL_ALGORITHM algorithm)
{
    // msquic takes a setting only when its IsSet bit is on; without the bit the value would be
    // ignored.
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
    // Has to come before the first api() call, which follows two lines down.
    gApi.store(table);
    QUIC_REGISTRATION_CONFIG config{"nalo-transport-test", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
    registration_ = tools::QuicHandle(api()->RegistrationClose);
    require(api()->RegistrationOpen(&config, registration_.out()), "RegistrationOpen");
}

// The harness keeps ownership; the returned handle stays valid until closeRegistration or the
// destructor. Growth of the vector moves the wrappers but leaves the handle value as it is.
HQUIC Harness::openRegistration()
{
    QUIC_REGISTRATION_CONFIG config{"nalo-transport-test-extra", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
    tools::QuicHandle registration(api()->RegistrationClose);
    require(api()->RegistrationOpen(&config, registration.out()), "RegistrationOpen");
    extraRegistrations_.push_back(std::move(registration));
    return extraRegistrations_.back().get();
}

// Goes from children to parent: the registration's clients, its configurations, then the
// registration itself. The closed TestConnection objects stay in clients_, so pointers a test
// holds to them remain valid.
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

// Copies the pointers so that the caller can close clients without holding mutex_, which
// onListenerEvent takes on a transport thread. They stay valid because clients_ gives up its
// elements only in the destructor.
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
    // Both lists are swapped out under the lock and destroyed outside it, so no connection is torn
    // down while mutex_ is held.
    std::vector<std::unique_ptr<TestConnection>> servers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clients.swap(clients_);
    }
    clients.clear();
    listener_.reset();
    // A listener callback may still be adding to serverConnections_. Only when none is running is
    // that list final and ready to be taken.
    inFlight_.waitIdle();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        servers.swap(serverConnections_);
    }
    servers.clear();
    configurations_.clear();
    extraRegistrations_.clear();
    registration_.reset();
    // Last, because the closers used above are functions from this table.
    MsQuicClose(api());
}

// The handle is stored together with its registration so that closeRegistration can find it; the
// caller only borrows it.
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

namespace {
void setShortQueue(HQUIC configuration)
{
    const BOOLEAN on = TRUE;
    require(api()->SetParam(configuration, QUIC_PARAM_CONFIGURATION_SHORT_QUEUE, sizeof on, &on),
            "SetParam(QUIC_PARAM_CONFIGURATION_SHORT_QUEUE)");
}
} // namespace

HQUIC Harness::serverConfiguration(const ServerOptions& options)
{
    HQUIC configuration = openConfiguration(registration_.get(), options.alpns, options.settings.value);
    QUIC_CERTIFICATE_FILE files{};
    // These strings must live until ConfigurationLoadCredential returns, since files holds only
    // pointers to their characters.
    const std::string key = options.keyFile.empty() ? certs_.keyFile : options.keyFile;
    const std::string cert = options.certFile.empty() ? certs_.certFile : options.certFile;
    files.PrivateKeyFile = key.c_str();
    files.CertificateFile = cert.c_str();
    QUIC_CREDENTIAL_CONFIG credentials{};
    credentials.Type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE;
    credentials.Flags = QUIC_CREDENTIAL_FLAG_NONE;
    credentials.CertificateFile = &files;
    require(api()->ConfigurationLoadCredential(configuration, &credentials), "ConfigurationLoadCredential");
    if (!options.ticketKey.empty()) {
        QUIC_TICKET_KEY_CONFIG key{};
        // Checked before the copy because Material is a fixed array; the bound also keeps the
        // length within the uint8_t it is cast to.
        if (options.ticketKey.size() > sizeof key.Material) throw std::runtime_error("ticket key too long");
        std::memcpy(key.Material, options.ticketKey.data(), options.ticketKey.size());
        key.MaterialLength = static_cast<uint8_t>(options.ticketKey.size());
        require(api()->SetParam(configuration, QUIC_PARAM_CONFIGURATION_TICKET_KEYS, sizeof key, &key),
                "SetParam(QUIC_PARAM_CONFIGURATION_TICKET_KEYS)");
    }
    if (options.shortQueue) setShortQueue(configuration);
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
    // An empty caFile means the harness's own CA, "-" means that no CA file is set, and anything
    // else is a path. The string has to outlive the load call below, which gets only its pointer.
    const std::string ca = options.caFile.empty() ? certs_.caCertFile : options.caFile;
    if (ca != "-") {
        credentials.Flags |= QUIC_CREDENTIAL_FLAG_SET_CA_CERTIFICATE_FILE;
        credentials.CaCertificateFile = ca.c_str();
    }
    require(api()->ConfigurationLoadCredential(configuration, &credentials), "ConfigurationLoadCredential");
    if (options.shortQueue) setShortQueue(configuration);
    return configuration;
}

uint16_t Harness::startServer()
{
    return startServer(ServerOptions());
}

uint16_t Harness::startServer(const ServerOptions& options)
{
    // The configuration, the behaviour and the refusal flag are all set before ListenerStart,
    // because from then on a transport thread may run the callback that reads them.
    serverConfig_ = serverConfiguration(options);
    serverBehaviour_ = options.behaviour;
    // Set whatever the options say, and on the harness's copy, so the caller's options stay
    // unchanged.
    serverBehaviour_.closeOnShutdownComplete = true;
    refuseConnections_ = options.refuseConnections;
    listener_ = tools::QuicHandle(api()->ListenerClose);
    require(api()->ListenerOpen(registration_.get(), &Harness::listenerCallback, this, listener_.out()),
            "ListenerOpen");
    // The zeroed address leaves the port at 0, so the system picks one; it is read back from the
    // started listener below.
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

// The context is the Harness pointer given to ListenerOpen, which leads from the C callback back
// to the object.
QUIC_STATUS QUIC_API Harness::listenerCallback(HQUIC, void* context, QUIC_LISTENER_EVENT* event)
{
    return static_cast<Harness*>(context)->onListenerEvent(event);
}

QUIC_STATUS Harness::onListenerEvent(QUIC_LISTENER_EVENT* event)
{
    // Counts this callback as running until it returns; the destructor waits on inFlight_ before
    // it takes the server connections.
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
    // The name comes with a length and the info is valid only during the callback, so the bytes
    // are copied into the record.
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
        // Stored before the event is logged: waitServerConnection wakes on the log entry and then
        // looks in this list, so the other order could make it miss the wrapper.
        serverConnections_.push_back(std::move(connection));
    }
    // Adopted before the configuration is set, because the handshake proceeds from there and its
    // events need the wrapper in place.
    raw->adoptServerConnection(event->NEW_CONNECTION.Connection);
    const QUIC_STATUS status =
        api()->ConnectionSetConfiguration(event->NEW_CONNECTION.Connection, serverConfig_);
    r.status = status;
    log_.record(std::move(r));
    return QUIC_FAILED(status) ? status : QUIC_STATUS_SUCCESS;
}

// The index counts from 0, so index 2 waits for three NEW_CONNECTION events. Refused connections
// are logged as well but get no wrapper; the bounds check turns that case into null.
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
    // Opened before it joins clients_, so a failed open throws and leaves the list unchanged. A
    // null registration stands for the harness's own.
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
    // Returns once the start is accepted, not when the handshake is done; waitConnected waits for
    // that.
    require(client->start(configuration, host, port), "ConnectionStart");
    return client;
}

// Takes the newest server connection as the client's counterpart, so connect clients one at a time
// when using it. Each of the three waits gets the full timeout, so the call can last up to three
// times as long.
bool Harness::waitConnected(TestConnection* client, std::chrono::milliseconds timeout)
{
    if (!log_.waitFor(client, QUIC_CONNECTION_EVENT_CONNECTED, timeout)) return false;
    TestConnection* server = waitServerConnection(serverConnectionCount() - 1, timeout);
    return server != nullptr && log_.waitFor(server, QUIC_CONNECTION_EVENT_CONNECTED, timeout);
}

// The same seed gives the same bytes, so a receiver can rebuild what was sent and compare, and a
// shorter length gives a prefix of a longer one. With seed 0 the state starts at 1, becomes
// 0x41C67EA6 in the first round, and the first byte is 0xC6.
std::string patternBytes(size_t length, uint32_t seed)
{
    std::string out(length, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u; // cheap LCG: enough to expose misplaced bytes
        // Uses the bits from 16 up because the low bits of such a generator repeat after short
        // periods. Mixing in i >> 8 changes the value from one 256-byte block to the next.
        out[i] = static_cast<char>((state >> 16) ^ (i >> 8));
    }
    return out;
}

} // namespace nalo::testsupport
