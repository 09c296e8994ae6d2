// NaloQuicConnection, connection half: construction, connecting, the
// connection's events, readiness, shutdown and close.

#include "quicclient/connection/naloQuicConnection.h"

#include <cstdio>
#include <utility>

#include "platform/androidlog/androidLog.h"
#include "quicclient/connection/detail/connectionHandle.h"
#include "quicclient/connection/detail/failureReason.h"
#include "quicclient/connection/detail/logText.h"
#include "quicclient/connection/detail/replyWatch.h"
#include "quicclient/connection/detail/secretBytes.h"
#include "quicclient/utils/printSink.h"

namespace quicclient::client {

NaloQuicConnection::NaloQuicConnection(HQUIC registration, HQUIC configuration, const QUIC_API_TABLE* msquic,
                                       ChannelCallbackMap callbackMap)
    : msQuic_(msquic), registration_(registration), configuration_(configuration),
      callbackMap_(std::move(callbackMap)), addressText_(detail::pointerText(this)),
      health_(std::make_shared<ConnectionHealth>()), generation_(health_->beginConnection()),
      backlog_(std::make_shared<ChannelBacklog>()), replyWatch_(std::make_unique<detail::ReplyWatch>())
{
    internalLog("NaloQuicConnection Constructor");
    streamMap_ = std::make_shared<std::map<int, std::shared_ptr<QuicStream>>>();
    quic::quicutils::printText("streamMap: %p\n", static_cast<void*>(streamMap_.get()));
    helper = std::make_shared<quic::quicutils::Helpers>();
}

NaloQuicConnection::~NaloQuicConnection()
{
    internalLog("Destroying NaloQuicConnection");
    try {
        endTicketWait(true);
        replyWatch_.reset(); // no overdue reply is told from here on
        // A handle still held (connected, or a start still pending) is closed
        // here so the transport can never call into the freed object. No call
        // of an app thread can hold it any more: each holds this object.
        bool holdsHandle = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            holdsHandle = handle_ != nullptr;
        }
        if (connectionOpened_.load() || holdsHandle) {
            closeConnection();
        } else {
            moveTo(ConnectionState::Closed); // never started: nothing else reports the end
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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (handleOpened_) {
            return false; // one connect per object; the client makes a new one each time
        }
        handleOpened_ = true;
        startHost_ = host;
        startPort_ = port;
    }
    HQUIC handle = nullptr;
    QUIC_STATUS status =
        msQuic_->ConnectionOpen(registration_, &NaloQuicConnection::ClientConnectionCallback, this, &handle);
    if (QUIC_FAILED(status)) {
        quic::quicutils::printText("\nFailed ConnectionOpen\n");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handleOpened_ = false;
        }
        const ConnectionFailure failure = detail::describeOpenFailure(status);
        moveTo(ConnectionState::Failed, &failure);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handle_ = std::make_shared<detail::ConnectionHandle>(msQuic_, handle);
        handleWatch_ = handle_;
    }
    if (resumption) {
        offerTicket(handle);
    }
    if (!applyStartExtras(handle)) {
        ConnectionFailure failure = detail::describeStartFailure(QUIC_STATUS_NOT_SUPPORTED, host, port);
        failure.reason = "socket hook not supported by the transport";
        moveTo(ConnectionState::Failed, &failure);
        releaseHandle();
        return false;
    }
    if (wantsDatagrams()) {
        enableDatagramReceive(handle);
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
    QUIC_STATUS status = QUIC_STATUS_INVALID_STATE; // the handle ended before the start
    if (std::shared_ptr<detail::ConnectionHandle> handle = handleForCall()) {
        status =
            msQuic_->ConnectionStart(handle->get(), configuration_, QUIC_ADDRESS_FAMILY_UNSPEC, host, port);
    }
    if (QUIC_SUCCEEDED(status)) {
        std::lock_guard<std::mutex> lock(mutex_);
        targetPort_ = port;
        return true;
    }
    internalLog("Failed to connect the server");
    const ConnectionFailure failure = detail::describeStartFailure(status, startHost_, startPort_);
    moveTo(ConnectionState::Failed, &failure);
    releaseHandle();
    setConnected(false);
    moveTo(ConnectionState::Closed);
    return false;
}

QUIC_STATUS QUIC_API NaloQuicConnection::ClientConnectionCallback(HQUIC Connection, void* context,
                                                                  QUIC_CONNECTION_EVENT* Event)
{
    try {
        static_cast<NaloQuicConnection*>(context)->onEvent(Connection, Event);
    } catch (...) {
        // Nothing thrown may reach the transport's thread.
    }
    // The object may be gone by now (its owner may delete it once the
    // handle's last event is delivered): nothing here may touch it.
    return QUIC_STATUS_SUCCESS;
}

void NaloQuicConnection::onEvent(HQUIC handle, QUIC_CONNECTION_EVENT* event)
{
    __android_log_print(ANDROID_LOG_INFO, NCTAG.c_str(), "callback thread id: %s",
                        detail::threadIdText().c_str());
    switch (event->Type) {
    case QUIC_CONNECTION_EVENT_CONNECTED:
        setConnected(true);
        if (isUsable()) {
            onUsable();
        } else {
            startTicketWait();
        }
        break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT:
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER:
        endTicketWait(false);
        onShutdownInitiated(handle, *event);
        break;
    case QUIC_CONNECTION_EVENT_STREAMS_AVAILABLE:
    case QUIC_CONNECTION_EVENT_IDEAL_PROCESSOR_CHANGED: break;
    case QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED: onDatagramStateChanged(*event); break;
    case QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED:
    case QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED:
        if (!wantsDatagrams()) {
            internalLog("unhandled event"); // as ever when no channel asked for datagrams
        } else if (event->Type == QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED) {
            onDatagramReceived(*event);
        } else {
            onDatagramSendStateChanged(*event);
        }
        break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
        endTicketWait(false);
        // Without a shutdown-initiated event before it, the application
        // ended the connection; after one, the connection stays Failed.
        moveTo(ConnectionState::Closed);
        if (!event->SHUTDOWN_COMPLETE.AppCloseInProgress) {
            internalLog("Closing connection");
            setConnected(false);
            // The handle's last event: the handle closes here, or when the
            // app call holding it ends. The owner may delete this object at
            // any moment from here on: nothing below touches it.
            releaseHandle();
        }
        return;
    case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED: {
        // Nothing a server opens is read: its bytes were always dropped. The
        // peer-stream object is made and let go at once; the handle's owner
        // refuses the stream in both directions, so the server stops sending
        // and the transport frees the stream, and closes the handle after
        // its last event. A server opening thousands of streams costs us
        // next to nothing.
        const HQUIC peerStream = event->PEER_STREAM_STARTED.Stream;
        {
            QuicStream discarded(handle, msQuic_, peerStream, callbackMap_);
        }
        std::shared_ptr<detail::ConnectionHandle> owner;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            owner = handle_;
        }
        if (owner) {
            owner->refusePeerStream(peerStream);
        }
        break;
    }
    case QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED:
        setResumptionTicketLength(event->RESUMPTION_TICKET_RECEIVED.ResumptionTicketLength);
        keepTicket(event->RESUMPTION_TICKET_RECEIVED.ResumptionTicket,
                   event->RESUMPTION_TICKET_RECEIVED.ResumptionTicketLength);
        setTicketIssued(true);
        endTicketWait(false);
        if (isUsable()) {
            onUsable();
        }
        break;
    default: internalLog("unhandled event"); break;
    }
}

std::shared_ptr<detail::ConnectionHandle> NaloQuicConnection::handleForCall()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return handle_;
}

void NaloQuicConnection::releaseHandle()
{
    std::shared_ptr<detail::ConnectionHandle> released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released = std::move(handle_);
    }
    // Dropped here, outside the lock: it may close the handle.
}

void NaloQuicConnection::shutdownConnection()
{
    if (std::shared_ptr<detail::ConnectionHandle> handle = handleForCall()) {
        msQuic_->ConnectionShutdown(handle->get(), QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
    }
    internalLog("Connection shutdown complete\n");
}

void NaloQuicConnection::closeConnection()
{
    internalLog("Closing connection");
    releaseHandle();
    setConnected(false);
    // Nothing is delivered after the close: a connection the transport did
    // not report ended is ended here (a never-started one too).
    moveTo(ConnectionState::Closed);
}

bool NaloQuicConnection::isHandleClosed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return handleWatch_.expired();
}

void NaloQuicConnection::setVVMode(bool _val, ChannelCallback _testCallback)
{
    vvMode = _val;
    testCallback_ = std::move(_testCallback);
}

bool NaloQuicConnection::isUsable() const
{
    return connectionOpened_.load() && (ticketIssued_.load() || ticketWaived_.load());
}

bool NaloQuicConnection::isFullyConnected()
{
    if (!connectionOpened_.load()) {
        __android_log_print(ANDROID_LOG_INFO, NCTAG.c_str(), "ticketLength3: %u",
                            getResumptionTicketLength());
        internalLog("Not connected yet");
        return false;
    }
    if (ticketIssued_.load() || ticketWaived_.load()) {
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
    resumptionTicketLength_ = _length;
}

uint32_t NaloQuicConnection::getResumptionTicketLength()
{
    std::lock_guard<std::mutex> lock(ticketMutex_);
    return resumptionTicketLength_;
}

void NaloQuicConnection::setConnected(bool _val)
{
    connectionOpened_.store(_val);
}

void NaloQuicConnection::setTicketIssued(bool _val)
{
    ticketIssued_.store(_val);
}

std::shared_ptr<QuicStream>
NaloQuicConnection::makeStream(const std::shared_ptr<detail::ConnectionHandle>& handle)
{
    auto stream = std::make_shared<QuicStream>(handle ? handle->get() : nullptr, msQuic_, callbackMap_);
    stream->setReceiveLimit(receiveLimitBytes_.load());
    stream->setFailureHook(channelFailureHook());
    stream->setSendCompleteHook(sendCompleteHook(handle ? handle->get() : nullptr));
    if (handle) {
        handle->trackStream(stream);
    }
    return stream;
}

} // namespace quicclient::client
