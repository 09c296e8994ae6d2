// The exported msquic entry points and the v2 function table.
#include "api/alpnList.h"
#include "api/configuration.h"
#include "api/connection.h"
#include "api/listener.h"
#include "api/paramOut.h"
#include "api/registration.h"
#include "api/settings.h"
#include "tls/credentials.h"

#include "nalo/export.h"

#include <cstring>
#include <mutex>
#include <new>

namespace nalo::transport {
namespace {

// Turns the C-style msquic function table into calls on the transport's own objects. A program
// gets the table from MsQuicOpenVersion; each entry point resolves its opaque handle to a typed
// object, checks the arguments, and forwards the work or answers NOT_SUPPORTED. Configurations,
// connections and streams are reference-counted and kept alive for the app by a self-reference,
// appRef, while registrations and listeners are plain heap objects deleted by their close call.
// Configurations, listeners and client connections are also counted as children of their
// registration, so each successful open needs its matching close.
Connection* asConnection(HQUIC h)
{
    return handleAs<Connection>(h, HandleType::Connection);
}
Stream* asStream(HQUIC h)
{
    return handleAs<Stream>(h, HandleType::Stream);
}
Registration* asRegistration(HQUIC h)
{
    return handleAs<Registration>(h, HandleType::Registration);
}
Configuration* asConfiguration(HQUIC h)
{
    return handleAs<Configuration>(h, HandleType::Configuration);
}
Listener* asListener(HQUIC h)
{
    return handleAs<Listener>(h, HandleType::Listener);
}

// ------------------------------------------------------------------ context

void QUIC_API SetContext(HQUIC h, void* ctx)
{
    if (HandleBase* b = fromHandle(h)) b->context.store(ctx);
}

// A handle that does not resolve gives nullptr, which the caller cannot tell from a context that
// was set to null.
void* QUIC_API GetContext(HQUIC h)
{
    HandleBase* b = fromHandle(h);
    return b ? b->context.load() : nullptr;
}

// The handler arrives as void* because one table slot serves three callback types; the handle's
// type tag decides which one it is cast back to. The caller must therefore pass a function whose
// signature matches the kind of handle.
void QUIC_API SetCallbackHandler(HQUIC h, void* handler, void* ctx)
{
    HandleBase* b = fromHandle(h);
    if (!b) return;
    switch (b->type) {
    case HandleType::Connection:
        static_cast<Connection*>(b)->handler = reinterpret_cast<QUIC_CONNECTION_CALLBACK_HANDLER>(handler);
        break;
    case HandleType::Stream:
        static_cast<Stream*>(b)->handler = reinterpret_cast<QUIC_STREAM_CALLBACK_HANDLER>(handler);
        break;
    case HandleType::Listener:
        static_cast<Listener*>(b)->handler = reinterpret_cast<QUIC_LISTENER_CALLBACK_HANDLER>(handler);
        break;
    // Registrations and configurations have no handler, and returning here rather than breaking
    // leaves their context untouched as well.
    default: return;
    }
    b->context.store(ctx);
}

// ------------------------------------------------------------------ params

// QUIC_PARAM_CONFIGURATION_TICKET_KEYS: an array of QUIC_TICKET_KEY_CONFIG,
// the first sealing new tickets. GnuTLS holds a single 64-byte master key
// per session, so exactly one key with 64 bytes of material is taken (more
// keys: NOT_SUPPORTED, as msquic's OpenSSL build answers); its Id is not
// needed, GnuTLS derives the key name from the material.
QUIC_STATUS setTicketKeys(Configuration& configuration, uint32_t len, const void* buf)
{
    // Zero length needs its own test because 0 is a multiple of any entry size. With room for one
    // and a half entries the remainder is non-zero and the call is invalid; two whole entries pass
    // here and get NOT_SUPPORTED from the next check.
    if (buf == nullptr || len == 0 || len % sizeof(QUIC_TICKET_KEY_CONFIG) != 0 ||
        len / sizeof(QUIC_TICKET_KEY_CONFIG) > QUIC_MAX_TICKET_KEY_COUNT)
        return QUIC_STATUS_INVALID_PARAMETER;
    if (len / sizeof(QUIC_TICKET_KEY_CONFIG) > 1) return QUIC_STATUS_NOT_SUPPORTED;
    const auto* config = static_cast<const QUIC_TICKET_KEY_CONFIG*>(buf);
    // The entry carries its own material length, separate from len, so a correctly sized array can
    // still describe a key that is too short.
    if (config->MaterialLength != TicketKey::kMaterialSize) return QUIC_STATUS_INVALID_PARAMETER;
    auto key = TicketKey::fromMaterial(config->Material, config->MaterialLength);
    if (!key) return QUIC_STATUS_OUT_OF_MEMORY;
    // Replaces the key under the configuration's mutex. Code that already fetched the previous key
    // holds its own shared reference, so that key stays valid until its last user lets go.
    configuration.setTicketKey(std::move(key));
    return QUIC_STATUS_SUCCESS;
}

// The mask drops the top bit and the low 24 bits, leaving the prefix that names the parameter's
// scope. For example, 0x81000005 and 0x01000005 both reduce to 0x01000000.
bool isGlobalParam(uint32_t param)
{
    return (param & 0x7F000000) == QUIC_PARAM_PREFIX_GLOBAL;
}

QUIC_STATUS QUIC_API SetParam(HQUIC h, uint32_t param, uint32_t len, const void* buf)
{
    // Global parameters go with a null handle and all others with a real one. Either mismatch is
    // refused here, so the code below can take a null handle to mean a global parameter.
    if ((h == nullptr) != isGlobalParam(param)) return QUIC_STATUS_INVALID_PARAMETER;
    if (h == nullptr) {
        if (param == QUIC_PARAM_GLOBAL_SETTINGS) {
            QUIC_SETTINGS s;
            uint32_t n = 0;
            // The caller's struct is first read into a local copy, with n carrying its size on to
            // the setter. If reading fails, the global settings stay as they were.
            QUIC_STATUS st = readSettings(buf, len, s, n);
            if (QUIC_SUCCEEDED(st)) setGlobalSettings(s, n);
            return st;
        }
        return QUIC_STATUS_NOT_SUPPORTED;
    }
    HandleBase* b = fromHandle(h);
    switch (b->type) {
    case HandleType::Configuration:
        if (param == QUIC_PARAM_CONFIGURATION_SETTINGS) {
            QUIC_SETTINGS s;
            uint32_t n = 0;
            QUIC_STATUS st = readSettings(buf, len, s, n);
            // Changes this configuration only; the global settings it started from are not written
            // back.
            if (QUIC_SUCCEEDED(st)) static_cast<Configuration*>(b)->applySettings(s, n);
            return st;
        }
        if (param == QUIC_PARAM_CONFIGURATION_TICKET_KEYS)
            return setTicketKeys(*static_cast<Configuration*>(b), len, buf);
        if (param == QUIC_PARAM_CONFIGURATION_SHORT_QUEUE) {
            // The length must be exactly one BOOLEAN, and any non-zero value counts as on.
            if (buf == nullptr || len != sizeof(BOOLEAN)) return QUIC_STATUS_INVALID_PARAMETER;
            static_cast<Configuration*>(b)->setShortQueue(*static_cast<const BOOLEAN*>(buf) != 0);
            return QUIC_STATUS_SUCCESS;
        }
        return QUIC_STATUS_INVALID_PARAMETER;
    case HandleType::Connection: return static_cast<Connection*>(b)->setParam(param, len, buf);
    case HandleType::Stream:
        if (param == QUIC_PARAM_STREAM_PRIORITY) {
            if (buf == nullptr || len != sizeof(uint16_t)) return QUIC_STATUS_INVALID_PARAMETER;
            uint16_t p;
            // Copied bytewise because buf is an untyped pointer that need not be aligned for a
            // uint16_t.
            std::memcpy(&p, buf, sizeof(p));
            static_cast<Stream*>(b)->setPriority(p);
            return QUIC_STATUS_SUCCESS;
        }
        if (param == QUIC_PARAM_STREAM_NALO_EXPIRING_SEND) {
            if (buf == nullptr || len != sizeof(NALO_EXPIRING_SEND)) return QUIC_STATUS_INVALID_PARAMETER;
            NALO_EXPIRING_SEND send;
            std::memcpy(&send, buf, sizeof(send));
            auto* s = static_cast<Stream*>(b);
            // The send is handed to the connection together with a shared reference, so the stream
            // cannot be freed while the call is using it.
            return s->conn->streamSendExpiring(s->shared_from_this(), send);
        }
        return QUIC_STATUS_INVALID_PARAMETER;
    default: return QUIC_STATUS_INVALID_PARAMETER;
    }
}

QUIC_STATUS QUIC_API GetParam(HQUIC h, uint32_t param, uint32_t* len, void* buf)
{
    // len is needed even when the caller only wants one value, since writeOut takes it along with
    // the buffer.
    if (len == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    if ((h == nullptr) != isGlobalParam(param)) return QUIC_STATUS_INVALID_PARAMETER;
    if (h == nullptr) {
        switch (param) {
        case QUIC_PARAM_GLOBAL_SETTINGS: {
            QUIC_SETTINGS s;
            // Exports into a local struct first, so that the caller's buffer is written only
            // through writeOut.
            globalSettings().exportTo(s);
            return writeOut(s, len, buf);
        }
        case QUIC_PARAM_GLOBAL_SUPPORTED_VERSIONS: {
            uint32_t v = 1; // QUIC v1
            return writeOut(v, len, buf);
        }
        case QUIC_PARAM_GLOBAL_LIBRARY_VERSION: {
            uint32_t v[4] = {2, 0, 0, 0};
            return writeOut(v, len, buf);
        }
        default: return QUIC_STATUS_NOT_SUPPORTED;
        }
    }
    HandleBase* b = fromHandle(h);
    switch (b->type) {
    case HandleType::Listener:
        if (param == QUIC_PARAM_LISTENER_LOCAL_ADDRESS) {
            QUIC_ADDR a{};
            QUIC_STATUS st = static_cast<Listener*>(b)->localAddress(a);
            if (QUIC_FAILED(st)) return st;
            return writeOut(a, len, buf);
        }
        return QUIC_STATUS_INVALID_PARAMETER;
    case HandleType::Configuration:
        if (param == QUIC_PARAM_CONFIGURATION_SETTINGS) {
            QUIC_SETTINGS s;
            // settings() returns a copy made under the configuration's mutex, so the export sees
            // one consistent set even if another thread is changing it.
            static_cast<Configuration*>(b)->settings().exportTo(s);
            return writeOut(s, len, buf);
        }
        if (param == QUIC_PARAM_CONFIGURATION_SHORT_QUEUE) {
            // Converted to a BOOLEAN so that the value written has the same one-byte size that
            // SetParam accepts for this parameter.
            const BOOLEAN on = static_cast<Configuration*>(b)->settings().shortQueue ? TRUE : FALSE;
            return writeOut(on, len, buf);
        }
        return QUIC_STATUS_INVALID_PARAMETER;
    case HandleType::Connection: return static_cast<Connection*>(b)->getParam(param, len, buf);
    case HandleType::Stream: {
        auto* s = static_cast<Stream*>(b);
        if (param == QUIC_PARAM_STREAM_ID) {
            int64_t id = s->id();
            // A negative id means the stream has none to report. Without this test, -1 would be
            // cast to 18446744073709551615, far beyond the 62 bits a QUIC stream id can have.
            if (id < 0) return QUIC_STATUS_INVALID_STATE;
            QUIC_UINT62 v = uint64_t(id);
            return writeOut(v, len, buf);
        }
        if (param == QUIC_PARAM_STREAM_PRIORITY) {
            uint16_t p = s->priority();
            return writeOut(p, len, buf);
        }
        // The ALPN is agreed once per connection, so a stream handle is answered by its
        // connection.
        if (param == QUIC_PARAM_TLS_NEGOTIATED_ALPN) return s->conn->getParam(param, len, buf);
        return QUIC_STATUS_INVALID_PARAMETER;
    }
    default: return QUIC_STATUS_INVALID_PARAMETER;
    }
}

// ------------------------------------------------------------------ registration

// The config's AppName (a debugging label) and ExecutionProfile (a
// scheduling hint) change nothing here, so the config is not read.
QUIC_STATUS QUIC_API RegistrationOpen(const QUIC_REGISTRATION_CONFIG*, HQUIC* out)
{
    if (out == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    try {
        *out = toHandle(new Registration());
    } catch (const std::bad_alloc&) {
        return QUIC_STATUS_OUT_OF_MEMORY;
    } catch (...) {
        // The caller may be C code that an exception must not unwind through, so anything other
        // than an allocation failure becomes a status here.
        return QUIC_STATUS_INTERNAL_ERROR;
    }
    return QUIC_STATUS_SUCCESS;
}

void QUIC_API RegistrationClose(HQUIC h)
{
    Registration* r = asRegistration(h);
    if (!r) return;
    // Must come before the delete: children keep a raw pointer to the registration and call
    // removeChild on it when they close.
    r->closeAndWait();
    delete r;
}

void QUIC_API RegistrationShutdown(HQUIC h, QUIC_CONNECTION_SHUTDOWN_FLAGS flags, QUIC_UINT62 code)
{
    if (Registration* r = asRegistration(h)) r->shutdownAll(flags, code);
}

// ------------------------------------------------------------------ configuration

QUIC_STATUS QUIC_API ConfigurationOpen(HQUIC regHandle, const QUIC_BUFFER* alpns, uint32_t count,
                                       const QUIC_SETTINGS* settings, uint32_t settingsSize, void* ctx,
                                       HQUIC* out)
{
    Registration* reg = asRegistration(regHandle);
    if (!reg || !out) return QUIC_STATUS_INVALID_PARAMETER;
    std::vector<std::string> list;
    QUIC_STATUS st = copyAlpnList(alpns, count, list);
    if (QUIC_FAILED(st)) return st;
    // Starts from a copy of the global settings and lays the app's own on top. A later change to
    // the global settings does not reach a configuration that is already open.
    ResolvedSettings resolved = globalSettings();
    if (settings) {
        QUIC_SETTINGS copy;
        uint32_t n = 0;
        st = readSettings(settings, settingsSize, copy, n);
        if (QUIC_FAILED(st)) return st;
        resolved.apply(copy, n);
    }
    try {
        auto cfg = std::make_shared<Configuration>(reg, std::move(list), resolved);
        cfg->context = ctx;
        // The object now owns a reference to itself, which keeps it alive after cfg goes out of
        // scope. ConfigurationClose breaks this cycle; without that call the configuration would
        // never be freed.
        cfg->appRef = cfg;
        // Counted only once construction has succeeded, so an allocation failure in make_shared
        // leaves no child for anyone to remove.
        reg->addChild();
        *out = toHandle(cfg.get());
    } catch (const std::bad_alloc&) {
        return QUIC_STATUS_OUT_OF_MEMORY;
    }
    return QUIC_STATUS_SUCCESS;
}

void QUIC_API ConfigurationClose(HQUIC h)
{
    Configuration* c = asConfiguration(h);
    if (!c) return;
    // Read before the app's reference is dropped, since c may no longer exist after that.
    Registration* reg = c->registration;
    // Moved into a local so that the reference being released is not a member of the object it may
    // destroy. The explicit reset makes the release happen before removeChild instead of at the
    // end of the scope. Connections still using the configuration keep it alive through their own
    // references.
    auto last = std::move(c->appRef);
    last.reset();
    reg->removeChild();
}

QUIC_STATUS QUIC_API ConfigurationLoadCredential(HQUIC h, const QUIC_CREDENTIAL_CONFIG* cred)
{
    Configuration* c = asConfiguration(h);
    if (!c || !cred) return QUIC_STATUS_INVALID_PARAMETER;
    std::shared_ptr<TlsCredentials> loaded;
    QUIC_STATUS st = TlsCredentials::load(cred, loaded);
    if (QUIC_FAILED(st)) return st;
    // Has to be read before the move on the next line, which leaves loaded empty.
    const bool server = !loaded->isClient();
    c->setCredentials(std::move(loaded));
    // Passes on the congestion control that the settings hold at this moment, and only for server
    // credentials.
    if (server) c->registration->noteServerCongestionControl(c->settings().congestionControl);
    // The app's handler runs inside this call, before PENDING is returned, so the app must be
    // ready for it by then. A failed load has already returned its error above and does not invoke
    // the handler.
    if (cred->Flags & QUIC_CREDENTIAL_FLAG_LOAD_ASYNCHRONOUS) {
        // Loading is synchronous here; report completion as msquic would.
        cred->AsyncHandler(h, c->context.load(), QUIC_STATUS_SUCCESS);
        return QUIC_STATUS_PENDING;
    }
    return QUIC_STATUS_SUCCESS;
}

// ------------------------------------------------------------------ listener

QUIC_STATUS QUIC_API ListenerOpen(HQUIC regHandle, QUIC_LISTENER_CALLBACK_HANDLER handler, void* ctx,
                                  HQUIC* out)
{
    Registration* reg = asRegistration(regHandle);
    if (!reg || !handler || !out) return QUIC_STATUS_INVALID_PARAMETER;
    // The nothrow form reports a failed allocation of the listener as null, which the next line
    // turns into a status.
    auto* l = new (std::nothrow) Listener(reg, handler, ctx);
    if (!l) return QUIC_STATUS_OUT_OF_MEMORY;
    reg->addChild();
    *out = toHandle(l);
    return QUIC_STATUS_SUCCESS;
}

void QUIC_API ListenerClose(HQUIC h)
{
    Listener* l = asListener(h);
    if (!l) return;
    // Saved first because l is gone by the time the child is removed. The listener is uncounted
    // last, so the registration still counts it throughout close and delete.
    Registration* reg = l->registration;
    l->close();
    delete l;
    reg->removeChild();
}

QUIC_STATUS QUIC_API ListenerStart(HQUIC h, const QUIC_BUFFER* alpns, uint32_t count, const QUIC_ADDR* local)
{
    Listener* l = asListener(h);
    if (!l) return QUIC_STATUS_INVALID_PARAMETER;
    return l->start(alpns, count, local);
}

void QUIC_API ListenerStop(HQUIC h)
{
    if (Listener* l = asListener(h)) l->stop();
}

// ------------------------------------------------------------------ connection

QUIC_STATUS QUIC_API ConnectionOpen(HQUIC regHandle, QUIC_CONNECTION_CALLBACK_HANDLER handler, void* ctx,
                                    HQUIC* out)
{
    Registration* reg = asRegistration(regHandle);
    if (!reg || !handler || !out) return QUIC_STATUS_INVALID_PARAMETER;
    try {
        // The false marks this as the client side; closeFromApi relies on that mark to undo the
        // addChild made below.
        auto c = std::make_shared<Connection>(reg, &reg->pickWorker(), false, handler, ctx);
        // Self-reference held on the app's behalf until closeFromApi moves it out; the shared
        // pointer c itself ends with this function.
        c->appRef = c;
        reg->trackConnection(c);
        reg->addChild();
        *out = toHandle(c.get());
    } catch (const std::bad_alloc&) {
        return QUIC_STATUS_OUT_OF_MEMORY;
    }
    return QUIC_STATUS_SUCCESS;
}

// Refused without touching the output handle, so the caller must go by the status.
QUIC_STATUS QUIC_API ConnectionOpenInPartition(HQUIC, uint16_t, QUIC_CONNECTION_CALLBACK_HANDLER, void*,
                                               HQUIC*)
{
    return QUIC_STATUS_NOT_SUPPORTED;
}

void QUIC_API ConnectionClose(HQUIC h)
{
    // closeFromApi does its teardown through the worker's runSync, clears the handler there and
    // then gives up the app's reference. The handle may be dangling once this returns and must not
    // be used again.
    if (Connection* c = asConnection(h)) c->closeFromApi();
}

void QUIC_API ConnectionShutdown(HQUIC h, QUIC_CONNECTION_SHUTDOWN_FLAGS flags, QUIC_UINT62 code)
{
    HandleBase* b = fromHandle(h);
    if (!b) return;
    // A stream handle is accepted too, and shuts down the whole connection that the stream belongs
    // to.
    if (b->type == HandleType::Stream) {
        static_cast<Stream*>(b)->conn->shutdownFromApi(flags, code);
    } else if (b->type == HandleType::Connection) {
        static_cast<Connection*>(b)->shutdownFromApi(flags, code);
    }
}

QUIC_STATUS QUIC_API ConnectionStart(HQUIC h, HQUIC cfgHandle, QUIC_ADDRESS_FAMILY family,
                                     const char* serverName, uint16_t port)
{
    Connection* c = asConnection(h);
    Configuration* cfg = asConfiguration(cfgHandle);
    if (!c || !cfg) return QUIC_STATUS_INVALID_PARAMETER;
    // Passing a shared reference lets the app close its configuration handle right after this
    // call, even though the start itself is posted to the worker.
    return c->start(cfg->shared_from_this(), family, serverName, port);
}

QUIC_STATUS QUIC_API ConnectionSetConfiguration(HQUIC h, HQUIC cfgHandle)
{
    Connection* c = asConnection(h);
    Configuration* cfg = asConfiguration(cfgHandle);
    if (!c || !cfg) return QUIC_STATUS_INVALID_PARAMETER;
    // The connection works only with its own shared reference, so cfgHandle need not stay open
    // afterwards.
    return c->setConfiguration(cfg->shared_from_this());
}

QUIC_STATUS QUIC_API ConnectionSendResumptionTicket(HQUIC h, QUIC_SEND_RESUMPTION_FLAGS flags, uint16_t len,
                                                    const uint8_t* data)
{
    Connection* c = asConnection(h);
    if (!c) return QUIC_STATUS_INVALID_PARAMETER;
    // The data is copied before the work is posted, so the caller may reuse its buffer on return.
    // Success means the ticket was queued, not that it was sent.
    return c->sendResumptionTicket(flags, len, data);
}

QUIC_STATUS QUIC_API ConnectionResumptionTicketValidationComplete(HQUIC, BOOLEAN)
{
    return QUIC_STATUS_NOT_SUPPORTED;
}

QUIC_STATUS QUIC_API ConnectionCertificateValidationComplete(HQUIC, BOOLEAN, QUIC_TLS_ALERT_CODES)
{
    return QUIC_STATUS_NOT_SUPPORTED;
}

// ------------------------------------------------------------------ streams

QUIC_STATUS QUIC_API StreamOpen(HQUIC h, QUIC_STREAM_OPEN_FLAGS flags, QUIC_STREAM_CALLBACK_HANDLER handler,
                                void* ctx, HQUIC* out)
{
    Connection* c = asConnection(h);
    if (!c || !handler || !out) return QUIC_STATUS_INVALID_PARAMETER;
    // Tested ahead of the general state check so that a connection ended by the peer reports
    // ABORTED, even when it would also count as dead.
    if (c->closedRemotely) return QUIC_STATUS_ABORTED;
    if (c->appClosed || c->isDead()) return QUIC_STATUS_INVALID_STATE;
    try {
        // The stream is given a shared reference to its connection, not a raw pointer. Unlike the
        // other opens, this one adds no child to the registration.
        auto s = std::make_shared<Stream>(
            c->shared_from_this(), (flags & QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL) != 0, false, handler, ctx);
        // Keeps the stream alive for the app once s leaves scope.
        s->appRef = s;
        *out = toHandle(s.get());
    } catch (const std::bad_alloc&) {
        return QUIC_STATUS_OUT_OF_MEMORY;
    }
    return QUIC_STATUS_SUCCESS;
}

void QUIC_API StreamClose(HQUIC h)
{
    Stream* s = asStream(h);
    if (!s) return;
    // Copied out first so that the call does not run through a field of the stream, whose app
    // reference is being given up.
    auto conn = s->conn;
    conn->streamClose(s->shared_from_this());
}

QUIC_STATUS QUIC_API StreamStart(HQUIC h, QUIC_STREAM_START_FLAGS flags)
{
    Stream* s = asStream(h);
    if (!s) return QUIC_STATUS_INVALID_PARAMETER;
    return s->conn->streamStart(s->shared_from_this(), flags);
}

QUIC_STATUS QUIC_API StreamShutdown(HQUIC h, QUIC_STREAM_SHUTDOWN_FLAGS flags, QUIC_UINT62 code)
{
    Stream* s = asStream(h);
    if (!s) return QUIC_STATUS_INVALID_PARAMETER;
    return s->conn->streamShutdown(s->shared_from_this(), flags, code);
}

QUIC_STATUS QUIC_API StreamSend(HQUIC h, const QUIC_BUFFER* bufs, uint32_t count, QUIC_SEND_FLAGS flags,
                                void* ctx)
{
    Stream* s = asStream(h);
    if (!s) return QUIC_STATUS_INVALID_PARAMETER;
    return s->conn->streamSend(s->shared_from_this(), bufs, count, flags, ctx);
}

void QUIC_API StreamReceiveComplete(HQUIC h, uint64_t len)
{
    if (Stream* s = asStream(h)) s->conn->streamReceiveComplete(s->shared_from_this(), len);
}

QUIC_STATUS QUIC_API StreamReceiveSetEnabled(HQUIC h, BOOLEAN enabled)
{
    Stream* s = asStream(h);
    if (!s) return QUIC_STATUS_INVALID_PARAMETER;
    // BOOLEAN is an integer type, so it is compared with zero to make any non-zero value mean
    // enabled.
    return s->conn->streamReceiveSetEnabled(s->shared_from_this(), enabled != 0);
}

QUIC_STATUS QUIC_API DatagramSend(HQUIC h, const QUIC_BUFFER* bufs, uint32_t count, QUIC_SEND_FLAGS flags,
                                  void* ctx)
{
    Connection* c = asConnection(h);
    if (!c) return QUIC_STATUS_INVALID_PARAMETER;
    return c->datagramSend(bufs, count, flags, ctx);
}

// Filled by position, so the order must match the members of QUIC_API_TABLE in msquic.h. The
// compiler catches a swap only if the signatures differ: StreamSend and DatagramSend, or
// ListenerClose and ListenerStop, could trade places unnoticed. The table's address also serves as
// the token that MsQuicClose checks.
const QUIC_API_TABLE kApiTable = {
    SetContext,
    GetContext,
    SetCallbackHandler,
    SetParam,
    GetParam,
    RegistrationOpen,
    RegistrationClose,
    RegistrationShutdown,
    ConfigurationOpen,
    ConfigurationClose,
    ConfigurationLoadCredential,
    ListenerOpen,
    ListenerClose,
    ListenerStart,
    ListenerStop,
    ConnectionOpen,
    ConnectionClose,
    ConnectionShutdown,
    ConnectionStart,
    ConnectionSetConfiguration,
    ConnectionSendResumptionTicket,
    StreamOpen,
    StreamClose,
    StreamStart,
    StreamShutdown,
    StreamSend,
    StreamReceiveComplete,
    StreamReceiveSetEnabled,
    DatagramSend,
    ConnectionResumptionTicketValidationComplete,
    ConnectionCertificateValidationComplete,
    ConnectionOpenInPartition,
};

// Guards gOpenCount and is held across GnuTLS setup and teardown, so a second opener cannot return
// before the first has finished initializing.
std::mutex gOpenMutex;
// Number of successful opens not yet closed. Two opens and two closes take it 0, 1, 2, 1, 0, with
// GnuTLS set up on the first step and torn down on the last.
unsigned gOpenCount = 0;

} // namespace
} // namespace nalo::transport

// The two entry points are the only transport symbols the client library
// exports: a program that links the library opens the same transport, with
// the same global settings, as the client's own connections.
extern "C" NALO_EXPORT QUIC_STATUS QUIC_API MsQuicOpenVersion(uint32_t version, const void** table)
{
    using namespace nalo::transport;
    if (table == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    *table = nullptr;
    // The output was set to null just before, so a caller asking for another version is left with
    // null and not a stale pointer. The open count is not changed either.
    if (version != QUIC_API_VERSION_2) return QUIC_STATUS_NOT_SUPPORTED;
    std::lock_guard<std::mutex> lock(gOpenMutex);
    if (gOpenCount++ == 0) gnutls_global_init();
    *table = &kApiTable;
    return QUIC_STATUS_SUCCESS;
}

extern "C" NALO_EXPORT void QUIC_API MsQuicClose(const void* table)
{
    using namespace nalo::transport;
    // Null or a pointer that did not come from MsQuicOpenVersion is ignored, and does not use up
    // another caller's open.
    if (table != &kApiTable) return;
    std::lock_guard<std::mutex> lock(gOpenMutex);
    // The count is unsigned, so a surplus close would otherwise wrap it from 0 to its largest
    // value, and the next open would skip the GnuTLS setup.
    if (gOpenCount == 0) return;
    if (--gOpenCount == 0) gnutls_global_deinit();
}
