/*
 * Runs a QUIC server that accepts clients by the role in their ALPN list and hands each one to an
 * EchoConnection. MediaServer forwards to Impl, whose start() opens the library, registration,
 * configuration and listener one after the other, and whose stop() takes them down in reverse. New
 * connections arrive at onListenerEvent on the transport's threads; acceptConnection checks the
 * role, registers the connection and installs its callback. ConnectionRegister is the link between
 * the two sides: connections remove themselves at their last event, and stop() waits for the
 * register to empty.
 */
#include "mediaServer.h"

#include "echoConnection.h"
#include "roleAlpn.h"
#include "serverShared.h"
#include "ticketKeyFile.h"
#include "tools/certgen/certgen.h"
#include "tools/common/quicHandle.h"

#include <msquic.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

namespace nalo::tools {

namespace {

// The client opens a stream per channel plus one per channel-less send;
// this many may be open at once, as many as the client allows us.
constexpr uint16_t kPeerBidiStreams = 20000;

// How long stop() waits for connections to finish a graceful close (the
// closing period is a few round trips, tiny on any real path) before it
// closes the rest silently, and then for the silent close to land.
constexpr std::chrono::seconds kGracefulStopWait{3};
// Added to the graceful wait, stop() spends up to 3 + 5 = 8 seconds here before it falls back on
// closing the registration, which has no time limit.
constexpr std::chrono::seconds kSilentStopWait{5};

// Formats an address for the log. IPv6 goes in brackets so that the port's colon stands apart: ::1
// with port 4433 becomes [::1]:4433. A null pointer or another address family gives "?".
std::string peerText(const QUIC_ADDR* addr)
{
    if (addr == nullptr) return "?";
    // INET6_ADDRSTRLEN is long enough for both families, and the preset "?" stays if inet_ntop
    // fails.
    char text[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (addr->Ip.sa_family == AF_INET) {
        inet_ntop(AF_INET, &addr->Ipv4.sin_addr, text, sizeof text);
        port = ntohs(addr->Ipv4.sin_port);
        return std::string(text) + ":" + std::to_string(port);
    }
    if (addr->Ip.sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &addr->Ipv6.sin6_addr, text, sizeof text);
        port = ntohs(addr->Ipv6.sin6_port);
        return "[" + std::string(text) + "]:" + std::to_string(port);
    }
    return "?";
}

// Accepts numeric addresses only, with no name lookup, so "localhost" returns false. IPv4 is tried
// first, then IPv6; the family is set by whichever parse succeeds, and the port is stored in
// network byte order.
bool parseBindAddress(const std::string& text, uint16_t port, QUIC_ADDR& addr)
{
    std::memset(&addr, 0, sizeof addr);
    if (inet_pton(AF_INET, text.c_str(), &addr.Ipv4.sin_addr) == 1) {
        addr.Ipv4.sin_family = AF_INET;
        addr.Ipv4.sin_port = htons(port);
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &addr.Ipv6.sin6_addr) == 1) {
        addr.Ipv6.sin6_family = AF_INET6;
        addr.Ipv6.sin6_port = htons(port);
        return true;
    }
    return false;
}

std::string statusText(const char* call, QUIC_STATUS status)
{
    return std::string(call) + " failed with status " + std::to_string(status);
}

} // namespace

void ConnectionRegister::add(EchoConnection* connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    live_.insert(connection);
}

void ConnectionRegister::remove(EchoConnection* connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(connection);
    // Signalled under the same lock that guards live_, so a waiter cannot miss the change between
    // testing for empty and going to sleep.
    if (live_.empty()) emptied_.notify_all();
}

void ConnectionRegister::shutdownAll(const QUIC_API_TABLE* api)
{
    // Under the lock no connection can leave and close its handle.
    std::lock_guard<std::mutex> lock(mutex_);
    // ConnectionShutdown only begins the close. Entries leave live_ later, when each connection's
    // SHUTDOWN_COMPLETE calls remove(), so the caller has to wait for that separately.
    for (EchoConnection* connection : live_)
        api->ConnectionShutdown(connection->handle(), QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
}

// A snapshot: connections may come or go as soon as the lock is released.
size_t ConnectionRegister::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
}

// The state behind MediaServer. Its address is the listener's callback context and every
// EchoConnection keeps a reference to shared, so it must stay in place while the server runs; the
// unique_ptr in MediaServer sees to that.
struct MediaServer::Impl {
    explicit Impl(MediaServerOptions o) : options(std::move(o))
    {
        shared.log = ServerLog("nalo-media-server", options.verbose);
        shared.onPayload = options.onPayload;
    }

    bool start(std::string& error);
    void stop();
    bool loadCertificate(std::string& error);
    bool loadTicketKey(std::string& error);
    static QUIC_STATUS QUIC_API onListenerEvent(HQUIC listener, void* context, QUIC_LISTENER_EVENT* event);
    QUIC_STATUS acceptConnection(const QUIC_NEW_CONNECTION_INFO* info, HQUIC connection);

    MediaServerOptions options;
    ServerShared shared;
    std::optional<certgen::TempDirectory> certDirectory;
    std::string certFile, keyFile, caFile;
    // Keep these three in this order: members are destroyed last to first, so the listener and
    // configuration close before the registration they belong to, as in stop().
    QuicHandle registration;
    QuicHandle configuration;
    QuicHandle listener;
    uint16_t port = 0;
    // True from a successful MsQuicOpenVersion until stop(), so it also covers a start() that is
    // only half done.
    bool started = false;
};

// Needs an open configuration, because the key is set on that handle. On failure error holds the
// reason and start() gives up.
bool MediaServer::Impl::loadTicketKey(std::string& error)
{
    TicketKeyMaterial material;
    if (!material.load(options.ticketKeyFile, error)) return false;
    QUIC_TICKET_KEY_CONFIG key;
    std::memset(&key, 0, sizeof key);
    // kSize has to fit both the Material array and the uint8_t length below.
    std::memcpy(key.Material, material.data(), TicketKeyMaterial::kSize);
    key.MaterialLength = static_cast<uint8_t>(TicketKeyMaterial::kSize);
    const QUIC_STATUS status =
        shared.api->SetParam(configuration.get(), QUIC_PARAM_CONFIGURATION_TICKET_KEYS, sizeof key, &key);
    // Writing through a volatile pointer keeps the compiler from dropping stores to a variable
    // that is about to die. It comes before the status check so that the failure path is wiped
    // too.
    volatile uint8_t* copy = key.Material; // the key's copy dies here; wipe it first
    for (size_t i = 0; i < sizeof key.Material; ++i) copy[i] = 0;
    if (QUIC_FAILED(status)) {
        error = statusText("SetParam(QUIC_PARAM_CONFIGURATION_TICKET_KEYS)", status);
        return false;
    }
    return true;
}

// Settles certFile, keyFile and caFile in one of two ways: the pair named in the options, or a
// freshly generated set. Named files are not opened here; a bad one shows up later, at
// ConfigurationLoadCredential. A given certificate also serves as its own caFile.
bool MediaServer::Impl::loadCertificate(std::string& error)
{
    if (!options.certFile.empty() || !options.keyFile.empty()) {
        if (options.certFile.empty() || options.keyFile.empty()) {
            error = "a certificate file needs its key file, and the other way round";
            return false;
        }
        certFile = options.certFile;
        keyFile = options.keyFile;
        caFile = certFile;
        return true;
    }
    try {
        certDirectory.emplace("nalo-media-server");
        certgen::CertOptions names;
        // The comparison is textual. A wildcard or loopback address in one of these four spellings
        // adds no name, while any other text, even 0:0:0:0:0:0:0:1 for ::1, is added to the
        // certificate's names.
        if (options.bindAddress != "127.0.0.1" && options.bindAddress != "::1" &&
            options.bindAddress != "0.0.0.0" && options.bindAddress != "::")
            names.names.push_back(options.bindAddress);
        const certgen::CertificateSet set = certgen::generateSelfSigned(certDirectory->path(), names);
        certFile = set.certFile;
        keyFile = set.keyFile;
        caFile = set.caCertFile;
        return true;
    } catch (const std::exception& e) {
        error = std::string("generating a certificate failed: ") + e.what();
        return false;
    }
}

// Opens everything in dependency order and starts the listener near the end, so a client never
// meets a half-built configuration. Once the library is open, each failure sets error first and
// then calls stop(), which makes a later start() possible.
bool MediaServer::Impl::start(std::string& error)
{
    if (started) {
        error = "already started";
        return false;
    }
    QUIC_ADDR bindAddr;
    // Checked before the certificate, so a mistyped address creates no files and opens nothing.
    if (!parseBindAddress(options.bindAddress, options.port, bindAddr)) {
        error = "not an IPv4 or IPv6 address: " + options.bindAddress;
        return false;
    }
    if (!loadCertificate(error)) return false;

    QUIC_STATUS status = MsQuicOpenVersion(QUIC_API_VERSION_2, reinterpret_cast<const void**>(&shared.api));
    if (QUIC_FAILED(status)) {
        shared.api = nullptr;
        error = statusText("MsQuicOpenVersion", status);
        return false;
    }
    started = true; // from here stop() unwinds whatever was opened

    const QUIC_REGISTRATION_CONFIG regConfig{"nalo-media-server", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
    registration = QuicHandle(shared.api->RegistrationClose);
    status = shared.api->RegistrationOpen(&regConfig, registration.out());
    if (QUIC_FAILED(status)) {
        error = statusText("RegistrationOpen", status);
        stop();
        return false;
    }

    // The buffers borrow the role strings without copying them, so those strings must outlive the
    // ListenerStart call below, the second user of this list.
    std::vector<QUIC_BUFFER> alpns;
    for (const std::string& role : roleAlpns())
        alpns.push_back(QUIC_BUFFER{static_cast<uint32_t>(role.size()),
                                    reinterpret_cast<uint8_t*>(const_cast<char*>(role.data()))});

    // MsQuic applies only fields whose IsSet bit is 1 and keeps its default for the rest. A new
    // setting therefore needs both lines, the value and its bit.
    QUIC_SETTINGS settings;
    std::memset(&settings, 0, sizeof settings);
    settings.IdleTimeoutMs = options.idleTimeoutMs;
    settings.IsSet.IdleTimeoutMs = 1;
    // Tickets (clients wait for one) and 0-RTT: a resuming client announces
    // its channels in its first flight. An announcement only opens a channel
    // here, so a replayed one does no harm.
    settings.ServerResumptionLevel =
        options.zeroRtt ? QUIC_SERVER_RESUME_AND_ZERORTT : QUIC_SERVER_RESUME_ONLY;
    settings.IsSet.ServerResumptionLevel = 1;
    settings.PeerBidiStreamCount = kPeerBidiStreams;
    settings.IsSet.PeerBidiStreamCount = 1;
    // Without this MsQuic does not take datagrams from the client, and the connection's
    // DATAGRAM_RECEIVED branch has nothing to echo.
    if (options.echoDatagrams) {
        settings.DatagramReceiveEnabled = 1;
        settings.IsSet.DatagramReceiveEnabled = 1;
    }
    if (options.realtime) {
        settings.CongestionControlAlgorithm = QUIC_CONGESTION_CONTROL_ALGORITHM_BBR;
        settings.IsSet.CongestionControlAlgorithm = 1;
    }
    configuration = QuicHandle(shared.api->ConfigurationClose);
    status =
        shared.api->ConfigurationOpen(registration.get(), alpns.data(), static_cast<uint32_t>(alpns.size()),
                                      &settings, sizeof settings, nullptr, configuration.out());
    if (QUIC_FAILED(status)) {
        error = statusText("ConfigurationOpen", status);
        stop();
        return false;
    }

    // The second half of the realtime option: the congestion control went into the settings above,
    // but this is a parameter and needs the open configuration. A transport that refuses it makes
    // start() fail.
    if (options.realtime) {
        const BOOLEAN shortQueue = TRUE;
        status = shared.api->SetParam(configuration.get(), QUIC_PARAM_CONFIGURATION_SHORT_QUEUE,
                                      sizeof shortQueue, &shortQueue);
        if (QUIC_FAILED(status)) {
            error = statusText("SetParam(QUIC_PARAM_CONFIGURATION_SHORT_QUEUE)", status);
            stop();
            return false;
        }
    }

    // Set before the listener exists, so no client can be handed a ticket under a different key.
    if (!options.ticketKeyFile.empty() && !loadTicketKey(error)) {
        stop();
        return false;
    }

    // These structs live on the stack. That is enough because the load runs synchronously without
    // the asynchronous flag, and the pointers are done with when the call returns.
    QUIC_CERTIFICATE_FILE files;
    files.PrivateKeyFile = keyFile.c_str();
    files.CertificateFile = certFile.c_str();
    QUIC_CREDENTIAL_CONFIG credentials;
    std::memset(&credentials, 0, sizeof credentials);
    credentials.Type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE;
    credentials.Flags = QUIC_CREDENTIAL_FLAG_NONE;
    credentials.CertificateFile = &files;
    status = shared.api->ConfigurationLoadCredential(configuration.get(), &credentials);
    if (QUIC_FAILED(status)) {
        error = statusText("ConfigurationLoadCredential", status) + " (certificate " + certFile + ")";
        stop();
        return false;
    }

    listener = QuicHandle(shared.api->ListenerClose);
    // From ListenerStart on, onListenerEvent may run on another thread before start() has
    // returned.
    status = shared.api->ListenerOpen(registration.get(), &Impl::onListenerEvent, this, listener.out());
    if (QUIC_FAILED(status)) {
        error = statusText("ListenerOpen", status);
        stop();
        return false;
    }
    status = shared.api->ListenerStart(listener.get(), alpns.data(), static_cast<uint32_t>(alpns.size()),
                                       &bindAddr);
    if (QUIC_FAILED(status)) {
        error = statusText("ListenerStart", status) + " on " + options.bindAddress + ":" +
                std::to_string(options.port);
        stop();
        return false;
    }

    // The bound address is read back because options.port may be 0, which lets the system choose.
    // bindAddr would still say 0, while local holds the port clients must use.
    QUIC_ADDR local;
    uint32_t localSize = sizeof local;
    std::memset(&local, 0, sizeof local);
    status = shared.api->GetParam(listener.get(), QUIC_PARAM_LISTENER_LOCAL_ADDRESS, &localSize, &local);
    if (QUIC_FAILED(status)) {
        error = statusText("GetParam(QUIC_PARAM_LISTENER_LOCAL_ADDRESS)", status);
        stop();
        return false;
    }
    port = ntohs(local.Ipv4.sin_port); // the port sits at the same place for both families
    shared.log.line("listening on " + peerText(&local) + ", trust " + caFile);
    return true;
}

// Does nothing unless started is set, so repeated calls and the destructor's call are harmless. It
// blocks until the connections are gone and must not run in a transport callback, since those
// threads deliver the events it waits for.
void MediaServer::Impl::stop()
{
    if (!started) return;
    started = false;
    listener.reset(); // stops first; no new connections after it
    // Empty when RegistrationOpen itself failed; no connection can exist then, so there is nothing
    // to wait for.
    if (registration) {
        shared.connections.shutdownAll(shared.api);
        // The graceful close lets clients see the server's shutdown. Only connections still
        // registered after the wait are cut off silently, without a word to the peer.
        if (!shared.connections.waitEmpty(kGracefulStopWait)) {
            shared.log.line("connections still closing; closing them silently");
            shared.api->RegistrationShutdown(registration.get(), QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT, 0);
            if (!shared.connections.waitEmpty(kSilentStopWait))
                shared.log.line("connections did not finish closing; waiting for the transport");
        }
    }
    configuration.reset();
    registration.reset(); // waits for every child
    // Has to follow the resets, since each of them calls a close function out of this table.
    MsQuicClose(shared.api);
    shared.api = nullptr;
    port = 0;
    // Only a generated certificate is forgotten. With files from the options there is no
    // directory, and caFile keeps its path.
    if (certDirectory) {
        certDirectory.reset(); // the generated files go with it
        caFile.clear();
    }
}

QUIC_STATUS QUIC_API MediaServer::Impl::onListenerEvent(HQUIC, void* context, QUIC_LISTENER_EVENT* event)
{
    auto* self = static_cast<Impl*>(context);
    if (event->Type == QUIC_LISTENER_EVENT_NEW_CONNECTION)
        return self->acceptConnection(event->NEW_CONNECTION.Info, event->NEW_CONNECTION.Connection);
    return QUIC_STATUS_SUCCESS;
}

// The return value decides who owns the handle: a failure leaves it to the transport, success
// leaves it to the EchoConnection. Nothing is registered on either failure path.
QUIC_STATUS MediaServer::Impl::acceptConnection(const QUIC_NEW_CONNECTION_INFO* info, HQUIC connection)
{
    // The role is the last ALPN the client offers; fall back to the one TLS
    // negotiated when the transport does not pass the client's list on.
    std::optional<std::string> role = lastAlpnEntry(info->ClientAlpnList, info->ClientAlpnListLength);
    if (!role && info->NegotiatedAlpn != nullptr && info->NegotiatedAlpnLength > 0)
        role = std::string(reinterpret_cast<const char*>(info->NegotiatedAlpn), info->NegotiatedAlpnLength);
    const std::string peer = peerText(info->RemoteAddress);
    if (!role || !isKnownRole(*role)) {
        shared.log.line("refusing " + peer + ": no known role in its ALPN list");
        return QUIC_STATUS_CONNECTION_REFUSED; // a refused handle is the transport's, never closed here
    }
    auto* echo = new (std::nothrow) EchoConnection(shared, connection, *role, peer);
    if (echo == nullptr) return QUIC_STATUS_OUT_OF_MEMORY;
    // Registered before the callback is installed, so the remove() at SHUTDOWN_COMPLETE finds the
    // entry. The callback in turn precedes the configuration, which lets the handshake proceed and
    // events follow.
    shared.connections.add(echo);
    shared.api->SetCallbackHandler(connection, reinterpret_cast<void*>(&EchoConnection::onConnectionEvent),
                                   echo);
    const QUIC_STATUS status = shared.api->ConnectionSetConfiguration(connection, configuration.get());
    if (QUIC_FAILED(status)) {
        // Accepted already: shut it down; its SHUTDOWN_COMPLETE cleans up.
        shared.log.line("ConnectionSetConfiguration failed for " + peer + ", status " +
                        std::to_string(status));
        shared.api->ConnectionShutdown(connection, QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT, 0);
    } else {
        shared.log.line("accepted " + peer + " as " + *role);
    }
    // Success even when the configuration was refused: echo owns the handle by now, and a failure
    // status would have the transport clean it up as well.
    return QUIC_STATUS_SUCCESS;
}

MediaServer::MediaServer(MediaServerOptions o) : impl_(std::make_unique<Impl>(std::move(o))) {}

MediaServer::~MediaServer()
{
    stop();
}

// The reason is written only on failure and only if error is not null; on success *error keeps
// what it held.
bool MediaServer::start(std::string* error)
{
    std::string reason;
    const bool ok = impl_->start(reason);
    if (!ok && error != nullptr) *error = reason;
    return ok;
}

// 0 before a successful start and again after stop().
uint16_t MediaServer::port() const
{
    return impl_->port;
}

std::string MediaServer::caFile() const
{
    return impl_->caFile;
}

void MediaServer::stop()
{
    impl_->stop();
}

// Totals per channel over all connections. stop() does not clear them, so they carry on across a
// restart.
std::vector<ChannelStats> MediaServer::stats() const
{
    return impl_->shared.stats.snapshot();
}

// Counts from acceptance, so connections still in their handshake are included, until
// SHUTDOWN_COMPLETE removes them.
size_t MediaServer::connectionCount() const
{
    return impl_->shared.connections.size();
}

uint64_t MediaServer::resumedHandshakes() const
{
    return impl_->shared.resumedHandshakes.load();
}

// Follows the lifetime of the EchoStream objects: a stream that has been answered with a FIN still
// counts until its last event.
size_t MediaServer::streamCount() const
{
    return impl_->shared.liveStreams.load();
}

} // namespace nalo::tools
