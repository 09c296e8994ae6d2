// The stand-in's API table: each function records the call, checks the
// handle it is given and answers with the scripted status; closes deliver
// the handle's outstanding final events as msquic does.
#include "tests/support/fakequic/fakeMsQuic.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace clienttest {

// Records the close before the handle is checked, so a second close appears in the call list as
// well as among the violations, and closes keep their place in the recorded order even when they
// then wait or deliver events.
void FakeMsQuic::recordClose(const char* fn, HQUIC handle)
{
    FakeCall call;
    call.fn = fn;
    call.handle = handle;
    record(call);
}

// The HQUIC given to the client is the address of the Handle itself. Closing only sets its closed
// flag and leaves the Handle in handles_, so a stale handle can still be recognised later instead
// of pointing at freed memory.
HQUIC FakeMsQuic::openHandle(Kind kind, Handle* parent, void* handler, void* context)
{
    Handle* h = make(kind, parent);
    h->handler = handler;
    h->context = context;
    return reinterpret_cast<HQUIC>(h);
}

// The name to script here is "MsQuicOpenVersion", not "Open", and the requested version lands in
// count. When the scripted status is a failure, *api is left untouched.
QUIC_STATUS QUIC_API FakeMsQuic::Open(uint32_t version, const void** api)
{
    FakeMsQuic* self = active();
    FakeCall call;
    call.fn = "MsQuicOpenVersion";
    call.count = version;
    self->record(call);
    QUIC_STATUS status = self->statusOf(call.fn, QUIC_STATUS_SUCCESS);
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
    // One open handle is enough: the break records a single violation however many were left open.
    for (HQUIC h : self->openHandles()) {
        (void)h;
        self->violation("MsQuicClose with handles open");
        break;
    }
}

// The record keeps only the new context. The handler itself goes into the Handle, and both are
// replaced under one lock so that they change as a pair. On a closed handle the call is recorded
// but changes nothing.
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
    // A null config is recorded as flags 99 instead of being dereferenced.
    call.flags = config ? config->ExecutionProfile : 99;
    QUIC_STATUS status = self->statusOf(call.fn, QUIC_STATUS_SUCCESS);
    if (QUIC_SUCCEEDED(status)) {
        *out = reinterpret_cast<HQUIC>(self->make(Kind::Registration, nullptr));
        call.handle = *out;
    }
    // Recorded after the open so that the entry can carry the new handle; a scripted failure
    // leaves the handle null in the record and *out unwritten.
    self->record(call);
    return status;
}

void QUIC_API FakeMsQuic::RegistrationClose(HQUIC handle)
{
    FakeMsQuic* self = active();
    self->recordClose("RegistrationClose", handle);
    Handle* h = self->live(handle, "RegistrationClose");
    if (h == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(self->mutex_);
    // Only direct children count, which are the configurations and connections opened on this
    // registration. A stream's parent is its connection, so it is not looked at here. The
    // registration is marked closed even when a child is still open.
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
    Handle* reg = self->live(registration, "ConfigurationOpen");
    FakeCall call;
    call.fn = "ConfigurationOpen";
    call.count = alpnCount;
    // count already holds the number of ALPNs, so the settings size goes into flags.
    call.flags = settingsSize;
    call.context = context;
    for (uint32_t i = 0; i < alpnCount; ++i) {
        // ALPN buffers carry a length and no terminator, so the string is built from both: a
        // buffer of length 2 holding "h3" becomes the two-character string "h3".
        call.alpns.emplace_back(reinterpret_cast<const char*>(alpns[i].Buffer), alpns[i].Length);
    }
    if (settings != nullptr) {
        // Copies no more than the caller says it has and no more than the record can hold. With a
        // settingsSize of 8, the first 8 bytes are copied and the rest of call.settings stays
        // zero.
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
    self->recordClose("ConfigurationClose", handle);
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
    // This is a shallow copy: pointers inside the credential config still refer to the caller's
    // memory, so a test may follow them only while that memory is alive. The credential must not
    // be null.
    std::memcpy(&call.credential, credential, sizeof(QUIC_CREDENTIAL_CONFIG));
    self->record(call);
    return self->statusOf(call.fn, QUIC_STATUS_SUCCESS);
}

// A new connection is not yet started, and ConnectionClose depends on that: closing it before a
// successful ConnectionStart delivers no SHUTDOWN_COMPLETE.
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
        *out = self->openHandle(Kind::Connection, reg, reinterpret_cast<void*>(handler), context);
        call.handle = *out;
    }
    self->record(call);
    return status;
}

void QUIC_API FakeMsQuic::ConnectionClose(HQUIC handle)
{
    FakeMsQuic* self = active();
    self->recordClose("ConnectionClose", handle);
    Handle* h = self->live(handle, "ConnectionClose");
    if (h == nullptr) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        // Set before the wait below, so that events from other threads are turned away from now on
        // and the wait only has to outlast handlers already running.
        h->closingBy = std::this_thread::get_id();
    }
    self->waitUntilIdle(h);
    // Like msquic: what has not shut down yet is finished from inside Close.
    std::vector<Handle*> children;
    {
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        for (const auto& child : self->handles_) {
            if (child->parent == h && !child->closed) {
                children.push_back(child.get());
            }
        }
    }
    for (Handle* child : children) {
        self->deliverFinalStreamEvents(child, false);
    }
    bool deliverOwn = false;
    {
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        // Decided only after the streams are finished, so the connection's own final event comes
        // last. It is skipped if the connection never started or the test has already delivered
        // it; a connection whose ConnectionStart was scripted to fail gets none.
        deliverOwn = h->started && !h->shutdownDelivered;
    }
    if (deliverOwn) {
        self->connectionShutdownComplete(handle, true);
    }
    std::lock_guard<std::recursive_mutex> lock(self->mutex_);
    // Must come last: events for a closed handle are not delivered, so setting this earlier would
    // swallow the final events above.
    h->closed = true;
}

// Only records the call. No SHUTDOWN_COMPLETE follows by itself; the test delivers it with
// connectionShutdownComplete, or ConnectionClose does for a started connection.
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
    // PENDING counts as success for QUIC_SUCCEEDED, so the default answer marks the connection
    // started. No CONNECTED event follows from here; the test injects it with connected().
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

QUIC_STATUS QUIC_API FakeMsQuic::SetParam(HQUIC handle, uint32_t param, uint32_t length, const void* buffer)
{
    FakeMsQuic* self = active();
    self->live(handle, "SetParam");
    FakeCall call;
    call.fn = "SetParam";
    call.handle = handle;
    call.count = param;
    if (buffer != nullptr)
        call.bytes.assign(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + length);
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
    // The call is already recorded, so a rejected query still shows in the list. *length is the
    // buffer's capacity on entry and the size written on return.
    if (param != QUIC_PARAM_CONN_STATISTICS || length == nullptr || *length < sizeof(QUIC_STATISTICS) ||
        buffer == nullptr) {
        return QUIC_STATUS_INVALID_PARAMETER;
    }
    QUIC_STATISTICS statistics{};
    {
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        statistics.Send.TotalPackets = self->packetsSent_;
    }
    std::memcpy(buffer, &statistics, sizeof statistics);
    *length = sizeof statistics;
    // The scripted status is looked up only for a well-formed statistics query, and the buffer has
    // been filled by then even if that status is a failure.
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
    // Overrides a scripted success, so no stream is created without a parent. ConnectionClose
    // finds its streams through that parent link.
    if (conn == nullptr) {
        status = QUIC_STATUS_INVALID_PARAMETER;
    }
    if (QUIC_SUCCEEDED(status)) {
        *out = self->openHandle(Kind::Stream, conn, reinterpret_cast<void*>(handler), context);
        call.handle = *out;
    }
    self->record(call);
    return status;
}

void QUIC_API FakeMsQuic::StreamClose(HQUIC handle)
{
    FakeMsQuic* self = active();
    self->recordClose("StreamClose", handle);
    Handle* h = self->live(handle, "StreamClose");
    if (h == nullptr) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        // Checked before the wait, while the other call is still inside its hook. The counter
        // moves only when whileSending is set, so without the hook this cannot fire.
        if (h->sendsUnderWay > 0) {
            self->violations_.push_back("StreamClose while a StreamSend on the handle is under way");
        }
    }
    self->waitUntilIdle(connectionOf(h));
    // Clearing the flag skips the whole final delivery from this close, not only the send
    // completions. When it does run, it runs before closed is set, since a closed handle receives
    // no events.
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
    // The stream's handler runs here, before StreamShutdown has returned to the client, so the
    // client must cope with re-entry. The close flag is false because the app is not inside
    // StreamClose.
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
    if (h != nullptr && self->whileSending) {
        {
            std::lock_guard<std::recursive_mutex> lock(self->mutex_);
            ++h->sendsUnderWay;
        }
        // Runs without the lock, so that another thread can deliver events or close the handle
        // meanwhile. The counter raised above lets StreamClose notice the overlap.
        self->whileSending(handle);
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        --h->sendsUnderWay;
        if (h->closed) {
            self->violations_.push_back("StreamSend on a handle closed during the call");
            // The send is still recorded and answered below, but a null h keeps it out of
            // pendingSends, so no completion is owed for it.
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
        // Joins the buffers in order: "ab" and "c" are recorded as the bytes "abc" with count 2.
        // The copy lets a test inspect them after the client has released its own.
        call.bytes.insert(call.bytes.end(), buffers[i].Buffer, buffers[i].Buffer + buffers[i].Length);
    }
    self->record(call);
    QUIC_STATUS status = self->statusOf(call.fn, QUIC_STATUS_PENDING);
    if (h != nullptr && QUIC_SUCCEEDED(status)) {
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        // Only an accepted send is queued for a later SEND_COMPLETE, identified by its context.
        // After a failed status none will come, so the client keeps responsibility for that
        // context.
        h->pendingSends.push_back(context);
        // With this flag the send also starts the stream, so it counts as started without a
        // StreamStart call.
        if (flags & QUIC_SEND_FLAG_START) {
            h->started = true;
        }
    }
    return status;
}

} // namespace clienttest
