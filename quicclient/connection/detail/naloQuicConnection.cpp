// NaloQuicConnection, connection half: construction, connecting, the
// connection's events, readiness, shutdown and close.

#include "quicclient/connection/naloQuicConnection.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/androidlog/androidLog.h"
#include "quicclient/connection/detail/failureReason.h"
#include "quicclient/connection/detail/logText.h"
#include "quicclient/connection/detail/secretBytes.h"

namespace quicclient::client {

namespace {

// Expired stream records are dropped when the record list reaches this size,
// and then whenever it doubles: per-send streams come and go constantly.
constexpr size_t kMinStreamRecordsBeforePrune = 64;

} // namespace

void NaloQuicConnection::CloseLatch::open()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        isOpen = true;
    }
    done.notify_all();
}

void NaloQuicConnection::CloseLatch::wait()
{
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [this] { return isOpen; });
}

NaloQuicConnection::NaloQuicConnection(
    HQUIC registration, HQUIC configuration, const QUIC_API_TABLE* msquic,
    std::map<std::string, std::function<void(unsigned char*, unsigned long)>> callbackMap)
    : msQuic_(msquic), registration_(registration), configuration_(configuration),
      callbackMap_(std::move(callbackMap)), addressText_(detail::pointerText(this)),
      closeLatch_(std::make_shared<CloseLatch>()), pruneStreamsAt_(kMinStreamRecordsBeforePrune),
      health_(std::make_shared<ConnectionHealth>()), generation_(health_->beginConnection()),
      backlog_(std::make_shared<ChannelBacklog>())
{
    internalLog("NaloQuicConnection Constructor");
    streamMap_ = std::make_shared<std::map<int, std::shared_ptr<QuicStream>>>();
    std::printf("streamMap: %p\n", static_cast<void*>(streamMap_.get()));
    helper = std::make_shared<quic::quicutils::Helpers>();
}

NaloQuicConnection::~NaloQuicConnection()
{
    internalLog("Destroying NaloQuicConnection");
    try {
        // A handle still open (connected, or a start still pending) is closed
        // here so the transport can never call into the freed object.
        if (connectionOpened_.load() || handleState_.load() == kHandleOpen) {
            closeConnection();
        } else {
            releaseHandle(true); // waits for a close the event handler is doing
        }
    } catch (...) {}
    std::lock_guard<std::mutex> lock(ticketMutex_);
    detail::wipeBytes(ticket_);
}

void NaloQuicConnection::internalLog(std::string _msg)
{
    __android_log_print(ANDROID_LOG_INFO, NCTAG.c_str(), "<%s> %s", addressText_.c_str(), _msg.c_str());
}

bool NaloQuicConnection::connectQuicServer(std::string host, uint16_t port, bool resumption)
{
    if (handleState_.load() != kNoHandle) {
        return false; // one connect per object; the client makes a new one each time
    }
    startHost_ = host;
    startPort_ = port;
    HQUIC handle = nullptr;
    QUIC_STATUS status =
        msQuic_->ConnectionOpen(registration_, &NaloQuicConnection::ClientConnectionCallback, this, &handle);
    if (QUIC_FAILED(status)) {
        std::printf("\nFailed ConnectionOpen\n");
        const ConnectionFailure failure = detail::describeOpenFailure(status);
        moveTo(ConnectionState::Failed, &failure);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(handleMutex_);
        connection_.store(handle);
        handleState_.store(kHandleOpen);
    }
    if (resumption) {
        offerTicket(handle);
    }
    // Before the start: its events may arrive before ConnectionStart returns.
    moveTo(ConnectionState::Connecting);
    if (std::optional<ConnectionFailure> malformed = detail::malformedAddress(host)) {
        // Known before anything is sent; the start below still runs, as
        // connecting always has, and ends in the transport's own failure.
        moveTo(ConnectionState::Failed, &*malformed);
    }
    return connectToServer(host.c_str(), port);
}

bool NaloQuicConnection::connectToServer(const char* host, uint16_t port)
{
    QUIC_STATUS status =
        msQuic_->ConnectionStart(connection_.load(), configuration_, QUIC_ADDRESS_FAMILY_UNSPEC, host, port);
    if (QUIC_SUCCEEDED(status)) {
        targetHost_ = host;
        targetPort_ = port;
        return true;
    }
    internalLog("Failed to connect the server");
    const ConnectionFailure failure = detail::describeStartFailure(status, startHost_, startPort_);
    moveTo(ConnectionState::Failed, &failure);
    releaseHandle(true);
    return false;
}

QUIC_STATUS QUIC_API NaloQuicConnection::ClientConnectionCallback(HQUIC Connection, void* context,
                                                                  QUIC_CONNECTION_EVENT* Event)
{
    (void)Connection;
    try {
        static_cast<NaloQuicConnection*>(context)->onEvent(Event);
    } catch (...) {
        // Nothing thrown may reach the transport's thread.
    }
    // The object may be gone by now (its owner deletes it once the handle is
    // closed): nothing here may touch it.
    return QUIC_STATUS_SUCCESS;
}

void NaloQuicConnection::onEvent(QUIC_CONNECTION_EVENT* event)
{
    __android_log_print(ANDROID_LOG_INFO, NCTAG.c_str(), "callback thread id: %s",
                        detail::threadIdText().c_str());
    switch (event->Type) {
    case QUIC_CONNECTION_EVENT_CONNECTED:
        setConnected(true);
        handshakeDone_.store(true);
        if (ticketIssued_.load()) {
            onUsable();
        }
        break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT:
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER: onShutdownInitiated(*event); break;
    case QUIC_CONNECTION_EVENT_STREAMS_AVAILABLE:
    case QUIC_CONNECTION_EVENT_IDEAL_PROCESSOR_CHANGED:
    case QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED: break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
        // Without a shutdown-initiated event before it, the application
        // ended the connection; after one, the connection stays Failed.
        moveTo(ConnectionState::Closed);
        if (!event->SHUTDOWN_COMPLETE.AppCloseInProgress) {
            internalLog("Closing connection");
            releaseHandle(false);
            // The handle is closed: the owner may delete this object at any
            // moment from here on.
        }
        return;
    case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED: {
        // The stream becomes the handle's event handler and releases itself
        // after the handle's last event; it is not entered in the table.
        auto stream = std::make_shared<QuicStream>(connection_.load(), msQuic_,
                                                   event->PEER_STREAM_STARTED.Stream, callbackMap_);
        stream->setCallbackHandler();
        trackStream(stream);
        break;
    }
    case QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED:
        setResumptionTicketLength(event->RESUMPTION_TICKET_RECEIVED.ResumptionTicketLength);
        keepTicket(event->RESUMPTION_TICKET_RECEIVED.ResumptionTicket,
                   event->RESUMPTION_TICKET_RECEIVED.ResumptionTicketLength);
        setTicketIssued(true);
        if (connectionOpened_.load()) {
            onUsable();
        }
        break;
    default: internalLog("unhandled event"); break;
    }
}

NaloQuicConnection::HandleCall::HandleCall(NaloQuicConnection& owner) : owner_(owner), handle_(nullptr)
{
    std::lock_guard<std::mutex> lock(owner_.handleMutex_);
    if (owner_.handleState_.load() == kHandleOpen) {
        handle_ = owner_.connection_.load();
        ++owner_.handleCallsUnderWay_;
    }
}

NaloQuicConnection::HandleCall::~HandleCall()
{
    if (handle_ == nullptr) {
        return;
    }
    HQUIC owed = nullptr;
    {
        std::lock_guard<std::mutex> lock(owner_.handleMutex_);
        if (--owner_.handleCallsUnderWay_ == 0 && owner_.closeOwed_) {
            owner_.closeOwed_ = false;
            owed = owner_.connection_.exchange(nullptr);
        }
    }
    if (owed != nullptr) {
        owner_.finishRelease(owed);
    }
}

void NaloQuicConnection::releaseHandle(bool waitForOtherCloser)
{
    HQUIC handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(handleMutex_);
        if (handleState_.load() == kHandleOpen) {
            handleState_.store(kHandleClosing);
            if (handleCallsUnderWay_ > 0) {
                closeOwed_ = true; // the last call under way closes
            } else {
                handle = connection_.exchange(nullptr);
            }
        }
    }
    if (handle == nullptr) {
        // Never opened, closed already, or another thread is closing it. The
        // event handler must not wait here: the closer may be waiting for it.
        if (waitForOtherCloser && handleState_.load() == kHandleClosing) {
            std::shared_ptr<CloseLatch> latch = closeLatch_;
            latch->wait();
        }
        setConnected(false);
        if (handleState_.load() == kNoHandle) {
            moveTo(ConnectionState::Closed); // never started: nothing else will report the end
        }
        return;
    }
    finishRelease(handle);
}

void NaloQuicConnection::finishRelease(HQUIC handle)
{
    std::shared_ptr<CloseLatch> latch = closeLatch_;
    closeStreamHandles();
    msQuic_->ConnectionClose(handle);
    // Streams that began while the close was under way; nothing reaches them
    // after the close, so they are closed here if they did not close themselves.
    closeStreamHandles();
    setConnected(false);
    // Nothing is delivered after the close: a connection the transport did
    // not report ended is ended here.
    moveTo(ConnectionState::Closed);
    handleState_.store(kHandleClosed);
    latch->open(); // from here on only the local latch may be touched
}

void NaloQuicConnection::shutdownConnection()
{
    {
        std::lock_guard<std::mutex> lock(handleMutex_);
        if (handleState_.load() == kHandleOpen) {
            msQuic_->ConnectionShutdown(connection_.load(), QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
        }
    }
    internalLog("Connection shutdown complete\n");
}

void NaloQuicConnection::closeConnection()
{
    internalLog("Closing connection");
    releaseHandle(true);
}

bool NaloQuicConnection::isHandleClosed()
{
    const int state = handleState_.load();
    return state == kNoHandle || state == kHandleClosed;
}

void NaloQuicConnection::setVVMode(bool _val,
                                   std::function<void(unsigned char*, unsigned long)> _testCallback)
{
    vvMode = _val;
    testCallback_ = std::move(_testCallback);
}

bool NaloQuicConnection::isFullyConnected()
{
    if (!connectionOpened_.load()) {
        __android_log_print(ANDROID_LOG_INFO, NCTAG.c_str(), "ticketLength3: %u",
                            resumptionTicketLength_.load());
        internalLog("Not connected yet");
        return false;
    }
    if (ticketIssued_.load()) {
        return true;
    }
    internalLog("Ticket not issued yet");
    return false;
}

bool NaloQuicConnection::isConnectionOpened()
{
    return connectionOpened_.load();
}

bool NaloQuicConnection::isTicketIssued()
{
    return ticketIssued_.load();
}

void NaloQuicConnection::setResumptionTicketLength(uint32_t _length)
{
    std::lock_guard<std::mutex> lock(ticketMutex_);
    resumptionTicketLength_.store(_length);
}

uint32_t NaloQuicConnection::getResumptionTicketLength()
{
    return resumptionTicketLength_.load();
}

void NaloQuicConnection::setConnected(bool _val)
{
    connectionOpened_.store(_val);
}

void NaloQuicConnection::setTicketIssued(bool _val)
{
    ticketIssued_.store(_val);
}

std::shared_ptr<QuicStream> NaloQuicConnection::makeStream(HQUIC connection)
{
    auto stream = std::make_shared<QuicStream>(connection, msQuic_, callbackMap_);
    trackStream(stream);
    return stream;
}

void NaloQuicConnection::trackStream(const std::shared_ptr<QuicStream>& stream)
{
    std::lock_guard<std::mutex> lock(streamsMutex_);
    if (streams_.size() >= pruneStreamsAt_) {
        streams_.erase(
            std::remove_if(streams_.begin(), streams_.end(),
                           [](const std::weak_ptr<QuicStream>& record) { return record.expired(); }),
            streams_.end());
        pruneStreamsAt_ = std::max(kMinStreamRecordsBeforePrune, 2 * streams_.size());
    }
    streams_.push_back(stream);
}

void NaloQuicConnection::closeStreamHandles()
{
    std::vector<std::shared_ptr<QuicStream>> alive;
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        for (const auto& record : streams_) {
            if (auto stream = record.lock()) {
                alive.push_back(std::move(stream));
            }
        }
        streams_.clear();
    }
    for (const auto& stream : alive) {
        stream->detachFromConnection();
    }
}

} // namespace quicclient::client
