// The stream wrapper of the QUIC harness (see quicHarness.h), and the
// in-flight callback count every wrapper waits on before it is freed.
#include "tests/support/quic/quicHarness.h"

#include "nalo/quicSendExtensions.h"

#include <memory>

namespace nalo::testsupport {
namespace {

// The QUIC_BUFFER array and its bytes of one send; freed at SEND_COMPLETE.
struct SendBlock {
    // The QUIC_BUFFER below points into this string, and a short string keeps its characters
    // inside the object itself, so a block must not be moved, nor its bytes changed, once
    // makeBlock() has filled it.
    std::string bytes;
    QUIC_BUFFER buffer{};
    BOOLEAN withdrawn = FALSE; // set by the transport for an expired send
};

} // namespace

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

// Returns at once when no callback is running, and false if one is still inside when the timeout
// ends.
bool CallbacksInFlight::waitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

TestStream::TestStream(TestConnection& connection, StreamBehaviour behaviour)
    : connection_(connection), behaviour_(std::move(behaviour))
{}

TestStream::~TestStream()
{
    // Closing comes first and waiting second. If onEvent() took the handle on SHUTDOWN_COMPLETE,
    // close() finds null and returns at once, so only the wait keeps the members alive until that
    // callback has left.
    close();
    inFlight_.waitIdle();
}

// The transport keeps this object's address as the callback context, so the object must stay where
// it is while the stream is open. On failure handle_ is left as it was.
QUIC_STATUS TestStream::open(QUIC_STREAM_OPEN_FLAGS flags)
{
    HQUIC stream = nullptr;
    QUIC_STATUS status = api()->StreamOpen(connection_.handle(), flags, &TestStream::callback, this, &stream);
    if (QUIC_SUCCEEDED(status)) handle_.store(stream);
    return status;
}

void TestStream::adoptPeerStream(HQUIC stream)
{
    // Stored before the callback is installed, because the first event may already send an echo
    // through handle().
    handle_.store(stream);
    api()->SetCallbackHandler(stream, reinterpret_cast<void*>(&TestStream::callback), this);
}

QUIC_STATUS TestStream::start(QUIC_STREAM_START_FLAGS flags)
{
    return api()->StreamStart(handle(), flags);
}

namespace {

std::unique_ptr<SendBlock> makeBlock(const std::string& bytes)
{
    auto block = std::make_unique<SendBlock>();
    block->bytes = bytes;
    block->buffer.Length = static_cast<uint32_t>(block->bytes.size());
    // Taken from the block's own copy and after the assignment, since assigning the string may
    // move its characters.
    block->buffer.Buffer = reinterpret_cast<uint8_t*>(block->bytes.data());
    return block;
}

} // namespace

// The block belongs to this function until StreamSend accepts it, then to the transport, and
// onEvent() takes it back at SEND_COMPLETE.
QUIC_STATUS TestStream::send(const std::string& bytes, QUIC_SEND_FLAGS flags)
{
    auto block = makeBlock(bytes);
    // Counted before the call, because SEND_COMPLETE may run on another thread before StreamSend
    // returns, and the completed count would then be ahead of the accepted one.
    sendsAccepted_.fetch_add(1);
    // Empty bytes go out with a buffer count of 0, which is how onEvent() sends a bare FIN.
    QUIC_STATUS status =
        api()->StreamSend(handle(), &block->buffer, block->bytes.empty() ? 0 : 1, flags, block.get());
    // A refused send gets no SEND_COMPLETE, so the count is taken back here and the unique_ptr
    // frees the block.
    if (QUIC_FAILED(status)) {
        sendsAccepted_.fetch_sub(1);
        return status;
    }
    block.release(); // owned by the transport until SEND_COMPLETE
    return status;
}

QUIC_STATUS TestStream::sendExpiring(const std::string& bytes, uint32_t maxAgeMs, QUIC_SEND_FLAGS flags)
{
    auto block = makeBlock(bytes);
    NALO_EXPIRING_SEND send{};
    send.Buffers = &block->buffer;
    send.BufferCount = block->bytes.empty() ? 0 : 1;
    send.Flags = flags;
    send.ClientSendContext = block.get();
    send.MaxAgeMs = maxAgeMs;
    // The flag lives in the block, so it stays valid until SEND_COMPLETE, where onEvent() reads it
    // before freeing the block.
    send.Withdrawn = &block->withdrawn;
    sendsAccepted_.fetch_add(1);
    QUIC_STATUS status = api()->SetParam(handle(), QUIC_PARAM_STREAM_NALO_EXPIRING_SEND, sizeof(send), &send);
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
    // The exchange lets just one caller get the handle, so close() may be called repeatedly or
    // race with the release in onEvent() without a second StreamClose.
    HQUIC stream = handle_.exchange(nullptr);
    if (stream != nullptr) api()->StreamClose(stream);
}

std::vector<std::string> TestStream::withdrawn() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return withdrawn_;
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
    // Declared first and so destroyed last: the count drops only after the other locals are gone,
    // and the destructor's waitIdle() covers the whole callback.
    CallbacksInFlight::Scope running(inFlight_);
    RecordedEvent r;
    r.owner = this;
    r.source = Source::Stream;
    r.type = static_cast<uint32_t>(event->Type);
    // Filled under mutex_ but sent after the switch, when the lock is released and the event is in
    // the log.
    std::string echoBytes;
    switch (event->Type) {
    case QUIC_STREAM_EVENT_START_COMPLETE:
        r.status = event->START_COMPLETE.Status;
        r.id = event->START_COMPLETE.ID;
        break;
    case QUIC_STREAM_EVENT_RECEIVE: {
        r.offset = event->RECEIVE.AbsoluteOffset;
        r.fin = (event->RECEIVE.Flags & QUIC_RECEIVE_FLAG_FIN) != 0;
        r.flags = event->RECEIVE.Flags;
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
        // Takes back the block that send() or sendExpiring() released and frees it at the end of
        // this case. From then on r.clientContext is just an address to compare, not to follow.
        std::unique_ptr<SendBlock> done(static_cast<SendBlock*>(event->SEND_COMPLETE.ClientContext));
        if (r.canceled) sendsCanceled_.fetch_add(1);
        if (done && done->withdrawn) {
            std::lock_guard<std::mutex> lock(mutex_);
            withdrawn_.push_back(done->bytes);
        }
        // Raised last, so a reader that sees the new count also finds an expired send's bytes in
        // withdrawn_.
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
    // The type is tested first because SHUTDOWN_COMPLETE is one member of the event's union and
    // holds nothing meaningful for other types.
    const bool appClosing = isShutdownComplete && event->SHUTDOWN_COMPLETE.AppCloseInProgress;
    // Logged before the echo and the hook, so the event stands in the log ahead of whatever they
    // cause.
    connection_.log().record(std::move(r));

    if (!echoBytes.empty()) send(echoBytes);
    // The peer's FIN has its own event after the data, so the echoes queued earlier precede this
    // FIN.
    if (behaviour_.echo && event->Type == QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN) send({}, QUIC_SEND_FLAG_FIN);

    QUIC_STATUS result = QUIC_STATUS_SUCCESS;
    // Runs before the release below, so a hook can still use the stream even on its last event;
    // its status is what the transport gets.
    if (behaviour_.hook) result = behaviour_.hook(*this, event);
    if (isShutdownComplete && !appClosing) {
        // The last event: release the handle here. With a close under way it is
        // either our own StreamClose (handle already taken) or the connection's
        // close, after which the owner still closes the stream handle itself.
        HQUIC stream = handle_.exchange(nullptr);
        // Null here means that close() or the hook took the handle first.
        if (stream != nullptr) api()->StreamClose(stream);
    }
    return result;
}

} // namespace nalo::testsupport
