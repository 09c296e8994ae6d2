/*
 * Stands in for the msquic library: a function table whose entries record their arguments, return
 * a status the test can choose and track the life of each handle. Client code enters through the
 * table, while tests enter through the event methods, which call the handlers that the client
 * registered. Both sides share the handle list, the call log and the violation list, guarded by
 * one recursive mutex that is released before a handler runs. Closing a connection or stream first
 * waits for running handlers, then delivers outstanding final events, and marks the handle closed
 * last. Misuse is noted as a violation for the test to check at its end.
 */
#include "fakeMsQuic.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace clienttest {

namespace {

// Connections whose handlers the calling thread is running right now.
thread_local std::vector<const void*> tInsideCallbackOf;

} // namespace

// The table holds plain C functions with no object argument, so they reach the fake through this
// pointer. One fake at a time: a second would take over the pointer, and the destructor of either
// one clears it.
FakeMsQuic* FakeMsQuic::current_ = nullptr;

FakeMsQuic::FakeMsQuic()
{
    table_.SetCallbackHandler = &SetCallbackHandler;
    table_.RegistrationOpen = &RegistrationOpen;
    table_.RegistrationClose = &RegistrationClose;
    table_.ConfigurationOpen = &ConfigurationOpen;
    table_.ConfigurationClose = &ConfigurationClose;
    table_.ConfigurationLoadCredential = &ConfigurationLoadCredential;
    table_.ConnectionOpen = &ConnectionOpen;
    table_.ConnectionClose = &ConnectionClose;
    table_.ConnectionShutdown = &ConnectionShutdown;
    table_.ConnectionStart = &ConnectionStart;
    table_.GetParam = &GetParam;
    table_.SetParam = &SetParam;
    table_.StreamOpen = &StreamOpen;
    table_.StreamClose = &StreamClose;
    table_.StreamStart = &StreamStart;
    table_.StreamShutdown = &StreamShutdown;
    table_.StreamSend = &StreamSend;
    // From here on the static functions find this object; a table call made without a living fake
    // would go through a null pointer.
    current_ = this;
}

FakeMsQuic::~FakeMsQuic()
{
    current_ = nullptr;
}

FakeMsQuic* FakeMsQuic::active()
{
    return current_;
}

quicclient::client::MsQuicLoader FakeMsQuic::loader() const
{
    // Lets a client open and close the library through the fake, so that these two steps are
    // recorded as well.
    return quicclient::client::MsQuicLoader{&Open, &Close};
}

void FakeMsQuic::setStatus(const std::string& fn, QUIC_STATUS status)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The key is the name the function records, such as "ConfigurationOpen" (the library's open is
    // "MsQuicOpenVersion"). The status holds for every later call until it is set again.
    statuses_[fn] = status;
}

// The fallback is the function's normal answer: SUCCESS for the opens, PENDING for starts and
// sends, which finish later through an event.
QUIC_STATUS FakeMsQuic::statusOf(const std::string& fn, QUIC_STATUS fallback)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto found = statuses_.find(fn);
    return found == statuses_.end() ? fallback : found->second;
}

std::vector<FakeCall> FakeMsQuic::calls()
{
    // Returns a copy, so the queries built on it can walk the calls without holding the lock while
    // other threads go on recording.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeMsQuic::callNames()
{
    std::vector<std::string> names;
    for (const auto& call : calls()) {
        names.push_back(call.fn);
    }
    return names;
}

std::vector<FakeCall> FakeMsQuic::callsOf(const std::string& fn)
{
    std::vector<FakeCall> out;
    for (const auto& call : calls()) {
        if (call.fn == fn) {
            out.push_back(call);
        }
    }
    return out;
}

size_t FakeMsQuic::countOf(const std::string& fn, HQUIC handle)
{
    size_t n = 0;
    for (const auto& call : calls()) {
        // The comparison adds 1 for a match and 0 otherwise.
        n += call.fn == fn && call.handle == handle;
    }
    return n;
}

void FakeMsQuic::clearCalls()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Empties the call log alone. Violations, handles and injected statuses stay, so misuse from
    // an earlier phase is still reported.
    calls_.clear();
}

std::vector<std::string> FakeMsQuic::violations()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return violations_;
}

std::vector<HQUIC> FakeMsQuic::openHandles()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<HQUIC> open;
    for (const auto& h : handles_) {
        if (!h->closed) {
            open.push_back(reinterpret_cast<HQUIC>(h.get()));
        }
    }
    return open;
}

void FakeMsQuic::record(FakeCall call)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    calls_.push_back(std::move(call));
}

void FakeMsQuic::violation(const std::string& what)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    violations_.push_back(what);
}

// The parent ties a stream to its connection, and a connection or configuration to its
// registration. The closing functions use it to find children that are still open.
FakeMsQuic::Handle* FakeMsQuic::make(Kind kind, Handle* parent)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Handles are kept after they close and live as long as the fake. A late call can then be
    // recognised by the closed flag, an address is not reused, and the pointers stay good while
    // the vector grows.
    handles_.push_back(std::make_unique<Handle>());
    Handle* h = handles_.back().get();
    h->kind = kind;
    h->parent = parent;
    return h;
}

// The gate for handles coming from the client: it notes a violation for a null or closed one and
// returns null. Most callers carry on after that, so they must test the result before using it.
// The handle has to come from make, since the cast can't be verified.
FakeMsQuic::Handle* FakeMsQuic::live(HQUIC handle, const char* fn)
{
    auto* h = reinterpret_cast<Handle*>(handle);
    if (h == nullptr) {
        violation(std::string(fn) + " on a null handle");
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (h->closed) {
        violations_.push_back(std::string(fn) + " on a closed handle");
        return nullptr;
    }
    return h;
}

FakeMsQuic::Handle* FakeMsQuic::connectionOf(Handle* h)
{
    // A stream counts its callbacks on its connection, so closing either one waits for handlers of
    // the whole connection.
    return h->kind == Kind::Stream ? h->parent : h;
}

// Runs a handler and counts it as active on the connection. The check and the increment happen
// under one lock, so a close can't slip in between; the handler itself runs unlocked, because it
// may call back into the table or wait for other threads that do.
QUIC_STATUS FakeMsQuic::invoke(Handle* h, const std::function<QUIC_STATUS()>& call)
{
    Handle* connection = connectionOf(h);
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // A default thread id means nobody is closing. Once thread A is inside ConnectionClose, an
        // event from thread B is refused, while A itself may still deliver the final events.
        const bool closingElsewhere =
            connection->closingBy != std::thread::id() && connection->closingBy != std::this_thread::get_id();
        if (h->closed || connection->closed || closingElsewhere) {
            return QUIC_STATUS_INVALID_STATE;
        }
        ++connection->activeCallbacks;
    }
    // A stack, because deliveries nest: a handler that closes a stream can trigger that stream's
    // last event on the same thread. The pop then removes just the inner entry.
    tInsideCallbackOf.push_back(connection);
    QUIC_STATUS status = call();
    tInsideCallbackOf.pop_back();
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        --connection->activeCallbacks;
    }
    // Wakes a close that waits for the count to reach 0.
    idle_.notify_all();
    return status;
}

void FakeMsQuic::waitUntilIdle(Handle* connection)
{
    // A handler that closes its own connection or stream is itself part of the active count, so
    // waiting here would never end.
    if (std::find(tInsideCallbackOf.begin(), tInsideCallbackOf.end(), connection) !=
        tInsideCallbackOf.end()) {
        return; // inside one of its handlers: runs inline
    }
    // Callers must not hold mutex_: waiting releases one level of the recursive lock, and with a
    // second level held the handler's thread could never lower the count.
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    idle_.wait(lock, [connection] { return connection->activeCallbacks == 0; });
}

HQUIC FakeMsQuic::lastConnection()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Walks backwards to find the newest connection, whether or not it has been closed since.
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) {
        if ((*it)->kind == Kind::Connection) {
            return reinterpret_cast<HQUIC>(it->get());
        }
    }
    return nullptr;
}

HQUIC FakeMsQuic::lastStream()
{
    auto all = streams();
    return all.empty() ? nullptr : all.back();
}

std::vector<HQUIC> FakeMsQuic::streams()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<HQUIC> out;
    for (const auto& h : handles_) {
        if (h->kind == Kind::Stream) {
            out.push_back(reinterpret_cast<HQUIC>(h.get()));
        }
    }
    return out;
}

HQUIC FakeMsQuic::newPeerStream(HQUIC connection)
{
    Handle* h = make(Kind::Stream, reinterpret_cast<Handle*>(connection));
    // The peer opened it, so it counts as started from birth. It has no handler until the client
    // installs one with SetCallbackHandler; until then its events return INVALID_STATE.
    h->started = true;
    return reinterpret_cast<HQUIC>(h);
}

void* FakeMsQuic::contextOf(HQUIC handle)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return reinterpret_cast<Handle*>(handle)->context;
}

bool FakeMsQuic::isClosed(HQUIC handle)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return reinterpret_cast<Handle*>(handle)->closed;
}

// --- Events -----------------------------------------------------------------

QUIC_STATUS FakeMsQuic::connectionEvent(HQUIC connection, QUIC_CONNECTION_EVENT event)
{
    auto* h = reinterpret_cast<Handle*>(connection);
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (h->closed || h->handler == nullptr) {
            return QUIC_STATUS_INVALID_STATE;
        }
        // Marked before the handler runs. If the handler closes the connection on this event,
        // ConnectionClose sees the flag and does not deliver the event again.
        if (event.Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE) {
            h->shutdownDelivered = true;
        }
    }
    auto handler = reinterpret_cast<QUIC_CONNECTION_CALLBACK_HANDLER>(h->handler);
    return invoke(h, [&] { return handler(connection, h->context, &event); });
}

QUIC_STATUS FakeMsQuic::streamEvent(HQUIC stream, QUIC_STREAM_EVENT event)
{
    auto* h = reinterpret_cast<Handle*>(stream);
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (h->closed || h->handler == nullptr) {
            return QUIC_STATUS_INVALID_STATE;
        }
        // SHUTDOWN_COMPLETE is the last event of a stream. A second one, or anything after it, is
        // an error in the event sequence and does not reach the handler.
        if (h->shutdownDelivered) {
            violations_.push_back("stream event after SHUTDOWN_COMPLETE");
            return QUIC_STATUS_INVALID_STATE;
        }
        if (event.Type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE) {
            h->shutdownDelivered = true;
        }
        if (event.Type == QUIC_STREAM_EVENT_SEND_COMPLETE) {
            // The context leaves the pending list before the handler hears of it, so a handler
            // that releases the buffer leaves no stale entry behind. All equal entries go at once:
            // completing A in [A, B, A] leaves [B].
            auto& pending = h->pendingSends;
            pending.erase(std::remove(pending.begin(), pending.end(), event.SEND_COMPLETE.ClientContext),
                          pending.end());
        }
    }
    auto handler = reinterpret_cast<QUIC_STREAM_CALLBACK_HANDLER>(h->handler);
    return invoke(h, [&] { return handler(stream, h->context, &event); });
}

void FakeMsQuic::connected(HQUIC connection)
{
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_CONNECTED;
    connectionEvent(connection, event);
}

void FakeMsQuic::ticket(HQUIC connection, uint32_t length)
{
    // As the transport does: the pointer holds the whole length (the client
    // copies the ticket), valid for the event.
    const std::vector<uint8_t> bytes(length, 0x7e);
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED;
    event.RESUMPTION_TICKET_RECEIVED.ResumptionTicketLength = length;
    event.RESUMPTION_TICKET_RECEIVED.ResumptionTicket = bytes.data();
    connectionEvent(connection, event);
}

void FakeMsQuic::connectionShutdownComplete(HQUIC connection, bool appCloseInProgress)
{
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
    event.SHUTDOWN_COMPLETE.AppCloseInProgress = appCloseInProgress;
    connectionEvent(connection, event);
}

void FakeMsQuic::peerStreamStarted(HQUIC connection, HQUIC stream)
{
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED;
    event.PEER_STREAM_STARTED.Stream = stream;
    connectionEvent(connection, event);
}

// Delivers the chunks as one event: {"ab", "cde"} becomes 2 buffers with a total length of 5. The
// buffers point into the caller's strings, so they are good for the duration of the event only.
void FakeMsQuic::receive(HQUIC stream, const std::vector<std::string>& chunks)
{
    std::vector<QUIC_BUFFER> buffers;
    uint64_t total = 0;
    for (const auto& chunk : chunks) {
        buffers.push_back(QUIC_BUFFER{static_cast<uint32_t>(chunk.size()),
                                      reinterpret_cast<uint8_t*>(const_cast<char*>(chunk.data()))});
        total += chunk.size();
    }
    QUIC_STREAM_EVENT event{};
    event.Type = QUIC_STREAM_EVENT_RECEIVE;
    event.RECEIVE.TotalBufferLength = total;
    event.RECEIVE.Buffers = buffers.data();
    event.RECEIVE.BufferCount = static_cast<uint32_t>(buffers.size());
    streamEvent(stream, event);
}

void FakeMsQuic::peerSendShutdown(HQUIC stream)
{
    QUIC_STREAM_EVENT event{};
    event.Type = QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN;
    streamEvent(stream, event);
}

void FakeMsQuic::streamShutdownComplete(HQUIC stream, bool appCloseInProgress)
{
    // Every accepted send is completed before the handle's last event.
    completeSends(stream, true);
    QUIC_STREAM_EVENT event{};
    event.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
    event.SHUTDOWN_COMPLETE.AppCloseInProgress = appCloseInProgress;
    streamEvent(stream, event);
}

void FakeMsQuic::startComplete(HQUIC stream, QUIC_STATUS status)
{
    // Merely reports the outcome. The started flag was set by StreamStart or by a send with the
    // start flag, and a failed status here does not clear it.
    QUIC_STREAM_EVENT event{};
    event.Type = QUIC_STREAM_EVENT_START_COMPLETE;
    event.START_COMPLETE.Status = status;
    streamEvent(stream, event);
}

void FakeMsQuic::completeSends(HQUIC stream, bool canceled)
{
    std::vector<void*> pending;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Works on a snapshot, because each SEND_COMPLETE erases from the real list. A send that a
        // handler issues meanwhile stays pending.
        pending = reinterpret_cast<Handle*>(stream)->pendingSends;
    }
    for (void* context : pending) {
        QUIC_STREAM_EVENT event{};
        event.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
        event.SEND_COMPLETE.Canceled = canceled;
        event.SEND_COMPLETE.ClientContext = context;
        streamEvent(stream, event);
    }
}

size_t FakeMsQuic::pendingSendCount(HQUIC stream)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return reinterpret_cast<Handle*>(stream)->pendingSends.size();
}

void FakeMsQuic::deliverFinalStreamEvents(Handle* stream, bool appCloseInProgress)
{
    HQUIC handle = reinterpret_cast<HQUIC>(stream);
    bool deliver = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // A stream gets its last events only if someone listens, it was started, and it has not
        // had them yet. The third condition keeps a close after a finished shutdown from counting
        // as a second SHUTDOWN_COMPLETE.
        deliver = stream->handler != nullptr && stream->started && !stream->shutdownDelivered;
    }
    if (!deliver) {
        return;
    }
    streamShutdownComplete(handle, appCloseInProgress);
}

// --- The table's functions ------------------------------------------------------

QUIC_STATUS QUIC_API FakeMsQuic::Open(uint32_t version, const void** api)
{
    FakeMsQuic* self = active();
    FakeCall call;
    call.fn = "MsQuicOpenVersion";
    call.count = version;
    self->record(call);
    QUIC_STATUS status = self->statusOf(call.fn, QUIC_STATUS_SUCCESS);
    // On failure the caller's pointer is left untouched.
    if (QUIC_SUCCEEDED(status)) {
        *api = &self->table_;
    }
    return status;
}

void QUIC_API FakeMsQuic::Close(const void* api)
{
    FakeMsQuic* self = active();
    FakeCall call;
    call.fn = "MsQuicClose";
    self->record(call);
    if (api != &self->table_) {
        self->violation("MsQuicClose with a foreign table");
    }
    // One violation is enough, however many handles are open, hence the break after the first.
    for (HQUIC h : self->openHandles()) {
        (void)h;
        self->violation("MsQuicClose with handles open");
        break;
    }
}

void QUIC_API FakeMsQuic::SetCallbackHandler(HQUIC handle, void* handler, void* context)
{
    FakeMsQuic* self = active();
    Handle* h = self->live(handle, "SetCallbackHandler");
    FakeCall call;
    call.fn = "SetCallbackHandler";
    call.handle = handle;
    call.context = context;
    self->record(call);
    if (h != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        // Kept as an untyped pointer, as the table passes it. connectionEvent and streamEvent cast
        // it back, so the handler must match the kind of handle.
        h->handler = handler;
        h->context = context;
    }
}

QUIC_STATUS QUIC_API FakeMsQuic::RegistrationOpen(const QUIC_REGISTRATION_CONFIG* config, HQUIC* out)
{
    FakeMsQuic* self = active();
    FakeCall call;
    call.fn = "RegistrationOpen";
    call.text = config && config->AppName ? config->AppName : "";
    // 99 marks a call without a configuration, so it can't be taken for a real profile.
    call.flags = config ? config->ExecutionProfile : 99;
    QUIC_STATUS status = self->statusOf(call.fn, QUIC_STATUS_SUCCESS);
    if (QUIC_SUCCEEDED(status)) {
        *out = reinterpret_cast<HQUIC>(self->make(Kind::Registration, nullptr));
        call.handle = *out;
    }
    // Recorded at the end so that the entry can carry the new handle. The close functions record
    // first instead, so that a repeated close shows up both in the log and as a violation.
    self->record(call);
    return status;
}

void QUIC_API FakeMsQuic::RegistrationClose(HQUIC handle)
{
    FakeMsQuic* self = active();
    FakeCall call;
    call.fn = "RegistrationClose";
    call.handle = handle;
    self->record(call);
    Handle* h = self->live(handle, "RegistrationClose");
    if (h == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(self->mutex_);
    // Looks at direct children: configurations and connections. A stream hangs off its connection
    // and is not seen here. The registration is marked closed even when a child is still open.
    for (const auto& child : self->handles_) {
        if (child->parent == h && !child->closed) {
            self->violations_.push_back("RegistrationClose with children open");
            break;
        }
    }
    h->closed = true;
}

QUIC_STATUS QUIC_API FakeMsQuic::ConfigurationOpen(HQUIC registration, const QUIC_BUFFER* alpns,
                                                   uint32_t alpnCount, const QUIC_SETTINGS* settings,
                                                   uint32_t settingsSize, void* context, HQUIC* out)
{
    FakeMsQuic* self = active();
    // A dead registration is noted, but the call still succeeds and the new handle simply has no
    // parent. ConnectionOpen behaves the same way.
    Handle* reg = self->live(registration, "ConfigurationOpen");
    FakeCall call;
    call.fn = "ConfigurationOpen";
    call.count = alpnCount;
    call.flags = settingsSize;
    call.context = context;
    for (uint32_t i = 0; i < alpnCount; ++i) {
        // ALPN buffers carry a length and no terminating zero, so the length has to be passed:
        // "h3-29" is 5 bytes.
        call.alpns.emplace_back(reinterpret_cast<const char*>(alpns[i].Buffer), alpns[i].Length);
    }
    if (settings != nullptr) {
        // Copies at most one QUIC_SETTINGS, so a smaller size is not read past its end and a
        // larger one does not overflow the record.
        std::memcpy(&call.settings, settings, std::min<size_t>(settingsSize, sizeof(QUIC_SETTINGS)));
    }
    QUIC_STATUS status = self->statusOf(call.fn, QUIC_STATUS_SUCCESS);
    if (QUIC_SUCCEEDED(status)) {
        *out = reinterpret_cast<HQUIC>(self->make(Kind::Configuration, reg));
        call.handle = *out;
    }
    self->record(call);
    return status;
}

void QUIC_API FakeMsQuic::ConfigurationClose(HQUIC handle)
{
    FakeMsQuic* self = active();
    FakeCall call;
    call.fn = "ConfigurationClose";
    call.handle = handle;
    self->record(call);
    if (Handle* h = self->live(handle, "ConfigurationClose")) {
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        h->closed = true;
    }
}

QUIC_STATUS QUIC_API FakeMsQuic::ConfigurationLoadCredential(HQUIC configuration,
                                                             const QUIC_CREDENTIAL_CONFIG* credential)
{
    FakeMsQuic* self = active();
    self->live(configuration, "ConfigurationLoadCredential");
    FakeCall call;
    call.fn = "ConfigurationLoadCredential";
    call.handle = configuration;
    // Copied by value, since the caller's structure may be gone by the time a test looks at it.
    std::memcpy(&call.credential, credential, sizeof(QUIC_CREDENTIAL_CONFIG));
    self->record(call);
    return self->statusOf(call.fn, QUIC_STATUS_SUCCESS);
}

QUIC_STATUS QUIC_API FakeMsQuic::ConnectionOpen(HQUIC registration, QUIC_CONNECTION_CALLBACK_HANDLER handler,
                                                void* context, HQUIC* out)
{
    FakeMsQuic* self = active();
    Handle* reg = self->live(registration, "ConnectionOpen");
    FakeCall call;
    call.fn = "ConnectionOpen";
    call.context = context;
    QUIC_STATUS status = self->statusOf(call.fn, QUIC_STATUS_SUCCESS);
    if (QUIC_SUCCEEDED(status)) {
        Handle* h = self->make(Kind::Connection, reg);
        h->handler = reinterpret_cast<void*>(handler);
        h->context = context;
        *out = reinterpret_cast<HQUIC>(h);
        call.handle = *out;
    }
    self->record(call);
    return status;
}

// The order matters: claim the close, wait for running handlers, finish the streams, finish the
// connection, then mark it closed. invoke refuses events on a closed connection, so marking it
// earlier would lose the final ones.
void QUIC_API FakeMsQuic::ConnectionClose(HQUIC handle)
{
    FakeMsQuic* self = active();
    FakeCall call;
    call.fn = "ConnectionClose";
    call.handle = handle;
    self->record(call);
    Handle* h = self->live(handle, "ConnectionClose");
    if (h == nullptr) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        // From now on other threads can't start a handler on this connection, so the wait below is
        // for those already running.
        h->closingBy = std::this_thread::get_id();
    }
    self->waitUntilIdle(h);
    // Like msquic: what has not shut down yet is finished from inside Close.
    std::vector<Handle*> children;
    {
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        // Collected under the lock and delivered after it, because the handlers may close streams
        // or take locks of their own.
        for (const auto& child : self->handles_) {
            if (child->parent == h && !child->closed) {
                children.push_back(child.get());
            }
        }
    }
    for (Handle* child : children) {
        // The streams get their last events but stay open; the client still owes each of them a
        // StreamClose.
        self->deliverFinalStreamEvents(child, false);
    }
    bool deliverOwn = false;
    {
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        // A connection that never started, for example because ConnectionStart was told to fail,
        // gets no SHUTDOWN_COMPLETE, and neither does one that already had it.
        deliverOwn = h->started && !h->shutdownDelivered;
    }
    if (deliverOwn) {
        self->connectionShutdownComplete(handle, true);
    }
    std::lock_guard<std::recursive_mutex> lock(self->mutex_);
    h->closed = true;
}

void QUIC_API FakeMsQuic::ConnectionShutdown(HQUIC handle, QUIC_CONNECTION_SHUTDOWN_FLAGS flags,
                                             QUIC_UINT62 error)
{
    FakeMsQuic* self = active();
    FakeCall call;
    call.fn = "ConnectionShutdown";
    call.handle = handle;
    call.flags = flags;
    call.errorCode = error;
    self->record(call);
    // Called for its violation check alone. No event follows: the test decides when the shutdown
    // completes and calls connectionShutdownComplete itself.
    self->live(handle, "ConnectionShutdown");
}

QUIC_STATUS QUIC_API FakeMsQuic::ConnectionStart(HQUIC connection, HQUIC configuration,
                                                 QUIC_ADDRESS_FAMILY family, const char* serverName,
                                                 uint16_t port)
{
    FakeMsQuic* self = active();
    Handle* h = self->live(connection, "ConnectionStart");
    self->live(configuration, "ConnectionStart configuration");
    FakeCall call;
    call.fn = "ConnectionStart";
    call.handle = connection;
    call.flags = family;
    call.text = serverName ? serverName : "";
    call.count = port;
    self->record(call);
    QUIC_STATUS status = self->statusOf(call.fn, QUIC_STATUS_PENDING);
    // PENDING counts as success in msquic, so the normal answer marks the connection as started.
    if (h != nullptr && QUIC_SUCCEEDED(status)) {
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        h->started = true;
    }
    return status;
}

void FakeMsQuic::setPacketsSent(uint64_t packets)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    packetsSent_ = packets;
}

QUIC_STATUS QUIC_API FakeMsQuic::SetParam(HQUIC handle, uint32_t param, uint32_t, const void*)
{
    FakeMsQuic* self = active();
    self->live(handle, "SetParam");
    FakeCall call;
    call.fn = "SetParam";
    call.handle = handle;
    call.count = param;
    self->record(call);
    return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS QUIC_API FakeMsQuic::GetParam(HQUIC handle, uint32_t param, uint32_t* length, void* buffer)
{
    FakeMsQuic* self = active();
    self->live(handle, "GetParam");
    FakeCall call;
    call.fn = "GetParam";
    call.handle = handle;
    call.count = param;
    self->record(call);
    // Only the connection statistics are answered. Another parameter, a null pointer or too small
    // a buffer gives INVALID_PARAMETER with the buffer untouched.
    if (param != QUIC_PARAM_CONN_STATISTICS || length == nullptr || *length < sizeof(QUIC_STATISTICS) ||
        buffer == nullptr) {
        return QUIC_STATUS_INVALID_PARAMETER;
    }
    QUIC_STATISTICS statistics{};
    {
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        // The packet count is the one figure a test can set; the remaining statistics are zero.
        statistics.Send.TotalPackets = self->packetsSent_;
    }
    std::memcpy(buffer, &statistics, sizeof statistics);
    *length = sizeof statistics;
    return self->statusOf(call.fn, QUIC_STATUS_SUCCESS);
}

QUIC_STATUS QUIC_API FakeMsQuic::StreamOpen(HQUIC connection, QUIC_STREAM_OPEN_FLAGS flags,
                                            QUIC_STREAM_CALLBACK_HANDLER handler, void* context, HQUIC* out)
{
    FakeMsQuic* self = active();
    Handle* conn = self->live(connection, "StreamOpen");
    FakeCall call;
    call.fn = "StreamOpen";
    call.flags = flags;
    call.context = context;
    QUIC_STATUS status = self->statusOf(call.fn, QUIC_STATUS_SUCCESS);
    // Unlike the other opens this one refuses a dead parent, since a stream without a connection
    // would leave connectionOf with nothing to return. It overrides any injected status.
    if (conn == nullptr) {
        status = QUIC_STATUS_INVALID_PARAMETER;
    }
    if (QUIC_SUCCEEDED(status)) {
        Handle* h = self->make(Kind::Stream, conn);
        h->handler = reinterpret_cast<void*>(handler);
        h->context = context;
        *out = reinterpret_cast<HQUIC>(h);
        call.handle = *out;
    }
    self->record(call);
    return status;
}

void QUIC_API FakeMsQuic::StreamClose(HQUIC handle)
{
    FakeMsQuic* self = active();
    FakeCall call;
    call.fn = "StreamClose";
    call.handle = handle;
    self->record(call);
    Handle* h = self->live(handle, "StreamClose");
    if (h == nullptr) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        // Closing a handle while another call is sending on it is misuse. The count is above 0
        // just while the whileSending hook runs.
        if (h->sendsUnderWay > 0) {
            self->violations_.push_back("StreamClose while a StreamSend on the handle is under way");
        }
    }
    self->waitUntilIdle(connectionOf(h));
    // With the option on, pending sends complete as canceled and SHUTDOWN_COMPLETE arrives inside
    // the close, flagged as caused by the application. With it off, they stay pending and the
    // handler hears nothing.
    if (self->completeSendsOnClose) {
        self->deliverFinalStreamEvents(h, true);
    }
    std::lock_guard<std::recursive_mutex> lock(self->mutex_);
    h->closed = true;
}

QUIC_STATUS QUIC_API FakeMsQuic::StreamStart(HQUIC handle, QUIC_STREAM_START_FLAGS flags)
{
    FakeMsQuic* self = active();
    Handle* h = self->live(handle, "StreamStart");
    FakeCall call;
    call.fn = "StreamStart";
    call.handle = handle;
    call.flags = flags;
    self->record(call);
    QUIC_STATUS status = self->statusOf(call.fn, QUIC_STATUS_PENDING);
    if (h != nullptr && QUIC_SUCCEEDED(status)) {
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        // Decides whether the stream gets final events later. START_COMPLETE is not sent from
        // here; tests raise it with startComplete.
        h->started = true;
    }
    return status;
}

QUIC_STATUS QUIC_API FakeMsQuic::StreamShutdown(HQUIC handle, QUIC_STREAM_SHUTDOWN_FLAGS flags,
                                                QUIC_UINT62 error)
{
    FakeMsQuic* self = active();
    Handle* h = self->live(handle, "StreamShutdown");
    FakeCall call;
    call.fn = "StreamShutdown";
    call.handle = handle;
    call.flags = flags;
    call.errorCode = error;
    self->record(call);
    // With the option on, the handler runs inside this call on the caller's thread, before
    // StreamShutdown returns. Otherwise the test delivers the end itself.
    if (h != nullptr && self->completeShutdownsAtOnce) {
        self->deliverFinalStreamEvents(h, false);
    }
    return QUIC_STATUS_PENDING;
}

QUIC_STATUS QUIC_API FakeMsQuic::StreamSend(HQUIC handle, const QUIC_BUFFER* buffers, uint32_t count,
                                            QUIC_SEND_FLAGS flags, void* context)
{
    FakeMsQuic* self = active();
    Handle* h = self->live(handle, "StreamSend");
    // The hook opens a window in the middle of the send, in which a test can close the stream or
    // let another thread try. It runs unlocked, since otherwise that other thread would block on
    // the mutex.
    if (h != nullptr && self->whileSending) {
        {
            std::lock_guard<std::recursive_mutex> lock(self->mutex_);
            ++h->sendsUnderWay;
        }
        self->whileSending(handle);
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        --h->sendsUnderWay;
        if (h->closed) {
            self->violations_.push_back("StreamSend on a handle closed during the call");
            // Dropping the handle keeps the context off the pending list of a closed stream. The
            // call is still recorded and still returns the usual status.
            h = nullptr;
        }
    }
    FakeCall call;
    call.fn = "StreamSend";
    call.handle = handle;
    call.count = count;
    call.flags = flags;
    call.context = context;
    for (uint32_t i = 0; i < count; ++i) {
        // Joins the buffers into one run of bytes: "ab" and "c" are recorded as 3 bytes with count
        // 2. The copy stays valid after the caller frees them.
        call.bytes.insert(call.bytes.end(), buffers[i].Buffer, buffers[i].Buffer + buffers[i].Length);
    }
    self->record(call);
    QUIC_STATUS status = self->statusOf(call.fn, QUIC_STATUS_PENDING);
    if (h != nullptr && QUIC_SUCCEEDED(status)) {
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        // An accepted send owes its context one SEND_COMPLETE. A failed send is not listed and
        // gets none, so the caller has to release the context itself.
        h->pendingSends.push_back(context);
        // A send with this flag starts the stream as well, so no separate StreamStart is needed
        // for the final events to be delivered.
        if (flags & QUIC_SEND_FLAG_START) {
            h->started = true;
        }
    }
    return status;
}

} // namespace clienttest
