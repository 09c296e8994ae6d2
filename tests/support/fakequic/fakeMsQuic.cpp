// The stand-in's script, its records and the events a test injects; the
// API table's functions are in fakeMsQuicTable.cpp.
#include "tests/support/fakequic/fakeMsQuic.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace clienttest {

namespace {

// Connections whose handlers the calling thread is running right now.
thread_local std::vector<const void*> tInsideCallbackOf;

} // namespace

// Stands in for the MsQuic library: the constructor fills an API table with the fake's own
// functions, and loader() hands out the matching open and close functions. An HQUIC is the address
// of a Handle owned by handles_. Events that a test injects pass through connectionEvent or
// streamEvent into invoke, which runs the client's handler and counts it against the connection,
// so that waitUntilIdle can wait for running handlers. The recursive mutex_ guards scripts,
// records and handle state, and is released by these functions while a handler runs.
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
    // The table holds plain function pointers that carry no object, so its functions need this
    // pointer to find the instance. Keep one instance alive at a time, since the destructor clears
    // the pointer whichever instance it names.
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
    return quicclient::client::MsQuicLoader{&Open, &Close};
}

// The scripted status stays in force for that function name until it is set again; it is not used
// up by a call.
void FakeMsQuic::setStatus(const std::string& fn, QUIC_STATUS status)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    statuses_[fn] = status;
}

QUIC_STATUS FakeMsQuic::statusOf(const std::string& fn, QUIC_STATUS fallback)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto found = statuses_.find(fn);
    return found == statuses_.end() ? fallback : found->second;
}

// Returns a copy, so a test can walk the calls without the lock while other threads go on
// recording.
std::vector<FakeCall> FakeMsQuic::calls()
{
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
        // The comparison adds 1 or 0; both the function name and the handle must match.
        n += call.fn == fn && call.handle == handle;
    }
    return n;
}

// Forgets the calls only: violations, scripted statuses and handles stay.
void FakeMsQuic::clearCalls()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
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

FakeMsQuic::Handle* FakeMsQuic::make(Kind kind, Handle* parent)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Handles are held by pointer, so their addresses, which the client holds as HQUIC, stay valid
    // when the vector grows.
    handles_.push_back(std::make_unique<Handle>());
    Handle* h = handles_.back().get();
    h->kind = kind;
    h->parent = parent;
    return h;
}

// Turns a handle into its object, or records a violation and returns null if it is null or closed.
// A Handle must stay allocated after its close, because the closed flag is read from the object
// itself.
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

// A stream's parent is its connection, so handlers of all its streams count against that one
// connection; a handle of another kind stands for itself.
FakeMsQuic::Handle* FakeMsQuic::connectionOf(Handle* h)
{
    return h->kind == Kind::Stream ? h->parent : h;
}

QUIC_STATUS FakeMsQuic::invoke(Handle* h, const std::function<QUIC_STATUS()>& call)
{
    Handle* connection = connectionOf(h);
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // An empty thread id means that nobody is closing the connection. Events raised by the
        // closing thread itself still get through, while those from other threads are refused.
        const bool closingElsewhere =
            connection->closingBy != std::thread::id() && connection->closingBy != std::this_thread::get_id();
        if (h->closed || connection->closed || closingElsewhere) {
            return QUIC_STATUS_INVALID_STATE;
        }
        // Raised under the same lock as the check above, so no close can slip in between: whoever
        // waits for idle afterwards sees this handler.
        ++connection->activeCallbacks;
    }
    // Used as a stack, because a handler may cause another event on the same thread. An event
    // nested in the same connection pushes it twice, and each pop removes one entry.
    tInsideCallbackOf.push_back(connection);
    QUIC_STATUS status = call();
    tInsideCallbackOf.pop_back();
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        --connection->activeCallbacks;
    }
    // Waiters for different connections share idle_, so all are woken and each checks its own
    // count.
    idle_.notify_all();
    return status;
}

void FakeMsQuic::waitUntilIdle(Handle* connection)
{
    // This thread's own handler is part of the count, so waiting here would never end.
    if (std::find(tInsideCallbackOf.begin(), tInsideCallbackOf.end(), connection) !=
        tInsideCallbackOf.end()) {
        return; // inside one of its handlers: runs inline
    }
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    // The wait unlocks the recursive mutex once only. A caller that already holds mutex_ would
    // keep it locked, and invoke could not lower the count.
    idle_.wait(lock, [connection] { return connection->activeCallbacks == 0; });
}

HQUIC FakeMsQuic::lastConnection()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Searches from the newest handle back; a connection that is already closed is found too.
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

// Lists streams in the order they were made, including closed ones and those from newPeerStream.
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

// The stream counts as started but has no handler, so events on it return
// QUIC_STATUS_INVALID_STATE until one is set. Pass it to peerStreamStarted to announce it to the
// client.
HQUIC FakeMsQuic::newPeerStream(HQUIC connection)
{
    Handle* h = make(Kind::Stream, reinterpret_cast<Handle*>(connection));
    h->started = true;
    return reinterpret_cast<HQUIC>(h);
}

// The handle is cast unchecked, so it must be a non-null one made by this object; a closed one is
// fine.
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
        if (event.Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE) {
            // Set before the handler runs, so whatever the handler calls already sees the final
            // event as delivered.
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
        // An event after the final one is a mistake in the test's script or in the fake's order of
        // events; it is recorded and does not reach the handler.
        if (h->shutdownDelivered) {
            violations_.push_back("stream event after SHUTDOWN_COMPLETE");
            return QUIC_STATUS_INVALID_STATE;
        }
        if (event.Type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE) {
            h->shutdownDelivered = true;
        }
        if (event.Type == QUIC_STREAM_EVENT_SEND_COMPLETE) {
            auto& pending = h->pendingSends;
            // The send leaves the list before the handler hears of it, so pendingSendCount called
            // from the handler no longer includes it. All entries with the same context go at
            // once.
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

// Delivers all chunks in one event: {"ab", "cde"} becomes two buffers with a total of 5. The
// buffers point into the caller's strings, so they hold only until the call returns, and the
// handler must copy what it keeps.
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

void FakeMsQuic::peerReceiveAborted(HQUIC stream, QUIC_UINT62 errorCode)
{
    QUIC_STREAM_EVENT event{};
    event.Type = QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED;
    event.PEER_RECEIVE_ABORTED.ErrorCode = errorCode;
    streamEvent(stream, event);
}

// The order matters: streamEvent refuses anything after SHUTDOWN_COMPLETE, so sends completed
// later would stay pending and be recorded as violations.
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
        // Works on a copy, because each streamEvent below erases from the list and a handler may
        // add to it. Sends added meanwhile are left pending.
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
        // There is nothing to deliver without a handler, for a stream that never started, or when
        // the final event has already gone out; a second one would count as a violation.
        deliver = stream->handler != nullptr && stream->started && !stream->shutdownDelivered;
    }
    if (!deliver) {
        return;
    }
    // Called after the lock is released, so that other threads can use the fake while the handlers
    // run; streamEvent checks the state again.
    streamShutdownComplete(handle, appCloseInProgress);
}

} // namespace clienttest
