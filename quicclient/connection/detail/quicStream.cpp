#include "quicclient/connection/quicStream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "nalo/quicSendExtensions.h"
#include "platform/androidlog/androidLog.h"
#include "quicclient/connection/channel.h"
#include "quicclient/connection/detail/logText.h"
#include "quicclient/connection/detail/sendBlock.h"
#include "quicclient/connection/detail/streamHandle.h"
#include "quicclient/utils/printSink.h"

namespace quicclient::client {

namespace {

constexpr const char* kTag = "QuicStream";
// Size of the channel header the four-argument send puts before its payload.
constexpr uint32_t kChannelHeaderBytes = 12;
// The fixed numbers the open paths print after the status name.
constexpr int kAnnouncedOpenLine = 188;
constexpr int kPlainOpenLine = 227;

} // namespace

QuicStream::QuicStream(HQUIC _connection, const QUIC_API_TABLE* _msquic, HQUIC _stream,
                       std::map<std::string, std::function<void(unsigned char*, unsigned long)>> _callbackMap)
    : helpers(std::make_shared<quic::quicutils::Helpers>()), Stream(_stream), Connection(_connection),
      msQuic_(_msquic), callbackMap_(std::move(_callbackMap)), quicBuffer(std::make_shared<NaloQuicBuffer>()),
      addressText_(detail::pointerText(this)), peerStarted_(true)
{
    internalLog("QuicStream Constructor1");
}

QuicStream::QuicStream(HQUIC _connection, const QUIC_API_TABLE* _msquic,
                       std::map<std::string, std::function<void(unsigned char*, unsigned long)>> _callbackMap)
    : helpers(std::make_shared<quic::quicutils::Helpers>()), Connection(_connection), msQuic_(_msquic),
      callbackMap_(std::move(_callbackMap)), quicBuffer(std::make_shared<NaloQuicBuffer>()),
      addressText_(detail::pointerText(this)), peerStarted_(false)
{
    internalLog("QuicStream Constructor2");
}

QuicStream::~QuicStream()
{
    internalLog("Closing quic Stream");
    try {
        closeStream();
        // Only a stream not owned through shared_ptr can still hold handles
        // here (their owners hold the others alive): close them so no event
        // can reach freed memory. No call can be under way: every caller
        // holds the stream.
        std::vector<std::shared_ptr<detail::StreamHandle>> remaining;
        {
            std::lock_guard<std::mutex> lock(handlesMutex_);
            remaining.swap(liveHandles_);
        }
        for (auto& handle : remaining) {
            const HQUIC closed = handle->get();
            handle.reset(); // closes it
            releaseOrphanedBlocks(closed);
        }
    } catch (...) {}
}

void QuicStream::internalLog(std::string _msg)
{
    __android_log_print(ANDROID_LOG_INFO, kTag, "<%s> %s", addressText_.c_str(), _msg.c_str());
}

void QuicStream::adoptHandle(HQUIC handle)
{
    auto owner = std::make_shared<detail::StreamHandle>(msQuic_, handle, weak_from_this().lock());
    {
        std::lock_guard<std::mutex> lock(handlesMutex_);
        liveHandles_.push_back(std::move(owner));
    }
    Stream.store(handle);
}

std::shared_ptr<detail::StreamHandle> QuicStream::handleForCall(HQUIC handle)
{
    std::lock_guard<std::mutex> lock(handlesMutex_);
    for (const auto& live : liveHandles_) {
        if (live->get() == handle) {
            return live;
        }
    }
    return nullptr;
}

void QuicStream::endHandle(HQUIC handle)
{
    std::shared_ptr<detail::StreamHandle> ended;
    {
        std::lock_guard<std::mutex> lock(handlesMutex_);
        for (auto it = liveHandles_.begin(); it != liveHandles_.end(); ++it) {
            if ((*it)->get() == handle) {
                ended = std::move(*it);
                liveHandles_.erase(it);
                break;
            }
        }
    }
    // Dropped here, outside the lock: it may close the handle and release
    // this object.
}

void QuicStream::shutdownHandle(HQUIC handle, QUIC_STREAM_SHUTDOWN_FLAGS flags)
{
    if (const std::shared_ptr<detail::StreamHandle> held = handleForCall(handle)) {
        msQuic_->StreamShutdown(held->get(), flags, 0);
    }
}

QUIC_STATUS QuicStream::sendBlock(HQUIC handle, QUIC_BUFFER* block, QUIC_SEND_FLAGS flags,
                                  ChannelBacklog::Reservation reservation, const ExpiringFrame* frame)
{
    const std::shared_ptr<detail::StreamHandle> held = handleForCall(handle);
    if (!held) {
        detail::adoptSendBlock(block);
        return QUIC_STATUS_INVALID_STATE; // the stream's handle ended or is closing
    }
    BOOLEAN* withdrawn = nullptr;
    {
        std::lock_guard<std::mutex> lock(handlesMutex_);
        OutstandingSend record{handle, std::move(reservation), frame ? frame->record : nullptr};
        withdrawn = &outstandingSends_.emplace(block, std::move(record)).first->second.withdrawn;
    }
    QUIC_STATUS status = submitBlock(handle, block, flags, frame, withdrawn);
    if (QUIC_FAILED(status)) {
        // Refused: the transport never owned the block.
        std::lock_guard<std::mutex> lock(handlesMutex_);
        if (outstandingSends_.erase(block) > 0) {
            detail::adoptSendBlock(block);
        }
    }
    return status;
}

QUIC_STATUS QuicStream::submitBlock(HQUIC handle, QUIC_BUFFER* block, QUIC_SEND_FLAGS flags,
                                    const ExpiringFrame* frame, BOOLEAN* withdrawn)
{
    if (frame == nullptr || framesWithoutAge_.load()) {
        return msQuic_->StreamSend(handle, block, 1, flags, block);
    }
    NALO_EXPIRING_SEND send{};
    send.Buffers = block;
    send.BufferCount = 1;
    send.Flags = flags;
    send.ClientSendContext = block;
    send.MaxAgeMs = frame->maxAgeMs;
    send.Withdrawn = withdrawn;
    const QUIC_STATUS status =
        msQuic_->SetParam(handle, QUIC_PARAM_STREAM_NALO_EXPIRING_SEND, sizeof send, &send);
    if (status != QUIC_STATUS_INVALID_PARAMETER) {
        return status;
    }
    // The age was checked before: a transport that does not know expiring
    // sends (a system msquic) answers this. The frame still goes, whole.
    if (!framesWithoutAge_.exchange(true)) {
        internalLog("the transport has no expiring sends: frames are sent without their age");
    }
    return msQuic_->StreamSend(handle, block, 1, flags, block);
}

void QuicStream::releaseSendBlock(void* clientContext, bool canceled)
{
    auto* block = static_cast<QUIC_BUFFER*>(clientContext);
    std::shared_ptr<FrameExpiry::Record> expired;
    uint64_t expiredBytes = 0;
    uint64_t completedBytes = 0;
    {
        std::lock_guard<std::mutex> lock(handlesMutex_);
        const auto found = outstandingSends_.find(block);
        if (found == outstandingSends_.end()) {
            return;
        }
        if (found->second.withdrawn) {
            expired = std::move(found->second.expiry);
            expiredBytes = block->Length;
        }
        if (!canceled) {
            found->second.reservation.markAcknowledged();
        }
        completedBytes = canceled ? 0 : block->Length;
        outstandingSends_.erase(found);
        detail::adoptSendBlock(block);
    }
    // Told with no lock held: the callback is the app's.
    if (expired) {
        expired->noteExpired(expiredBytes);
    }
    if (completedBytes > 0 && sendCompleteHook_) {
        sendCompleteHook_(channelName_, completedBytes);
    }
}

void QuicStream::releaseOrphanedBlocks(HQUIC closedHandle)
{
    std::lock_guard<std::mutex> lock(handlesMutex_);
    for (auto it = outstandingSends_.begin(); it != outstandingSends_.end();) {
        if (it->second.handle == closedHandle) {
            detail::adoptSendBlock(it->first);
            it = outstandingSends_.erase(it);
        } else {
            ++it;
        }
    }
}

void QuicStream::setCallbackHandler()
{
    HQUIC handle = Stream.load();
    adoptHandle(handle);
    msQuic_->SetCallbackHandler(handle, reinterpret_cast<void*>(&QuicStream::StreamCallback), this);
}

QUIC_STATUS QuicStream::openHandle(HQUIC* handle)
{
    HQUIC connection = Connection.load();
    if (connection == nullptr) {
        return QUIC_STATUS_INVALID_STATE; // the connection is gone
    }
    return msQuic_->StreamOpen(connection, QUIC_STREAM_OPEN_FLAG_NONE, &QuicStream::StreamCallback, this,
                               handle);
}

bool QuicStream::openStream(std::string _channelName)
{
    return openStream(std::move(_channelName), QUIC_SEND_FLAG_NONE);
}

bool QuicStream::openStream(std::string _channelName, QUIC_SEND_FLAGS _announceFlags)
{
    return openAnnounced(_channelName, _announceFlags).ok();
}

CallResult QuicStream::openAnnounced(const std::string& _channelName, QUIC_SEND_FLAGS _announceFlags)
{
    if (opened.load()) {
        return CallResult::accepted();
    }
    internalLog("Opening a new stream as...");
    quic::quicutils::printText("Opening a new stream as [%s]", _channelName.c_str());

    HQUIC handle = nullptr;
    QUIC_STATUS status = openHandle(&handle);
    if (QUIC_FAILED(status)) {
        internalLog("Failed streamopen");
        return Connection.load() == nullptr ? CallResult::refused(Refusal::ConnectionClosed, status)
                                            : CallResult::fromStatus(status);
    }
    adoptHandle(handle);
    const std::optional<uint16_t> priority = Channel(_channelName).priority();
    if (priority) {
        if (const std::shared_ptr<detail::StreamHandle> held = handleForCall(handle)) {
            msQuic_->SetParam(held->get(), QUIC_PARAM_STREAM_PRIORITY, sizeof(*priority), &*priority);
        }
    }
    discardReceived_.store(false);
    reply_.store(Reply::Awaited);
    // Set before the start so data arriving right after it is delivered.
    opened.store(true);

    // The channel name alone (no terminator, no length) is the stream's first
    // bytes; the START flag starts the stream with this send.
    detail::SendBlockPtr block = detail::makeSendBlock(static_cast<uint32_t>(_channelName.size()));
    std::memcpy(block->Buffer, _channelName.data(), _channelName.size());
    status = sendBlock(handle, block.release(), QUIC_SEND_FLAG_START | _announceFlags);
    if (QUIC_FAILED(status)) {
        opened.store(false);
        internalLog("Failed StreamStart");
        quic::quicutils::printText("Failed StreamStart: %s\n", helpers->QuicStatusToString(status));
        endHandle(handle); // nothing touches this object after it
        return CallResult::fromStatus(status);
    }

    char line[64];
    std::snprintf(line, sizeof line, "Stream status :%s", helpers->QuicStatusToString(status));
    internalLog(line);
    quic::quicutils::printText("Stream status: %s [%d]\n", helpers->QuicStatusToString(status),
                               kAnnouncedOpenLine);
    return CallResult::accepted(status);
}

bool QuicStream::openStream()
{
    if (opened.load()) {
        return true;
    }
    HQUIC handle = nullptr;
    QUIC_STATUS status = openHandle(&handle);
    if (QUIC_FAILED(status)) {
        quic::quicutils::printText("\nFailed Streamopen\n");
        return false;
    }
    adoptHandle(handle);
    discardReceived_.store(false);
    reply_.store(Reply::Awaited);
    opened.store(true);
    status = QUIC_STATUS_INVALID_STATE; // the connection closed the handle already
    if (const std::shared_ptr<detail::StreamHandle> held = handleForCall(handle)) {
        status = msQuic_->StreamStart(held->get(), QUIC_STREAM_START_FLAG_NONE);
    }
    if (QUIC_FAILED(status)) {
        opened.store(false);
        quic::quicutils::printText("Failed StreamStart\n");
        endHandle(handle); // nothing touches this object after it
        return false;
    }
    quic::quicutils::printText("Stream status: %s [%d]\n", helpers->QuicStatusToString(status),
                               kPlainOpenLine);
    return true;
}

bool QuicStream::isOpened()
{
    return opened.load();
}

void QuicStream::shutdownStream()
{
    opened.store(false);
    shutdownHandle(Stream.load(), QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL);
}

void QuicStream::closeStream()
{
    if (!opened.load()) {
        return;
    }
    HQUIC handle = Stream.load();
    shutdownStream();
    endHandle(handle); // nothing touches this object after it
}

void QuicStream::retire()
{
    // Ends our direction only: what the server still sends on this channel is
    // delivered until it ends its own direction, and the handle's last event
    // then closes the handle and releases the object.
    if (opened.load()) {
        shutdownHandle(Stream.load(), QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL);
    }
}

void QuicStream::detachFromConnection()
{
    Connection.store(nullptr);
    opened.store(false);
    std::vector<std::shared_ptr<detail::StreamHandle>> remaining;
    {
        std::lock_guard<std::mutex> lock(handlesMutex_);
        remaining.swap(liveHandles_);
    }
    // Dropped here, outside the lock: each closes now, or when the call
    // holding it ends. The caller holds this object.
}

std::shared_ptr<NaloQuicBuffer> QuicStream::getQuicBuffer()
{
    return quicBuffer;
}

void QuicStream::setChannelName(std::string _channelName)
{
    channelName_ = std::move(_channelName);
}

void QuicStream::setVVMode(bool _val, std::function<void(unsigned char*, unsigned long)> _testCallback)
{
    vvMode = _val;
    testCallback_ = std::move(_testCallback);
}

void QuicStream::setReceiveLimit(uint64_t _limitBytes)
{
    receiveLimitBytes_.store(_limitBytes);
}

void QuicStream::setFailureHook(ChannelFailureHook _hook)
{
    failureHook_ = std::move(_hook);
}

std::string QuicStream::failureSubject() const
{
    // A VV request's stream carries no channel name.
    return channelName_.empty() ? std::string(vvMode ? "a VV request" : "a stream") : channelName_;
}

void QuicStream::setSendCompleteHook(SendCompleteHook _hook)
{
    sendCompleteHook_ = std::move(_hook);
}

void QuicStream::reportFailure(const std::string& reason, std::optional<uint64_t> serverCode)
{
    internalLog(reason);
    if (!failureHook_) {
        return;
    }
    ConnectionFailure failure;
    failure.status = QUIC_STATUS_ABORTED;
    failure.errorCode = serverCode;
    failure.closedByPeer = serverCode.has_value();
    failure.reason = reason;
    failureHook_(channelName_, failure);
}

QUIC_STATUS QUIC_API QuicStream::StreamCallback(HQUIC Stream, void* Context, QUIC_STREAM_EVENT* Event)
{
    auto* self = static_cast<QuicStream*>(Context);
    // Held through the handler and dropped after it: the handle's last event
    // gives up the handle, which may hold the stream's last other reference.
    const std::shared_ptr<QuicStream> keep = self->weak_from_this().lock();
    try {
        self->onEvent(Stream, Event);
    } catch (...) {
        // Nothing thrown may reach the transport's thread.
    }
    return QUIC_STATUS_SUCCESS;
}

void QuicStream::onEvent(HQUIC handle, QUIC_STREAM_EVENT* event)
{
    // Events of a handle this object has since replaced by a re-open act only
    // on that old handle, never on the current stream.
    const bool isCurrent = handle == Stream.load();
    switch (event->Type) {
    case QUIC_STREAM_EVENT_START_COMPLETE:
        internalLog("QUIC_STREAM_EVENT_START_COMPLETE");
        if (QUIC_FAILED(event->START_COMPLETE.Status)) {
            // A failed start is the handle's only event: nothing else will
            // come to close it.
            if (isCurrent) {
                opened.store(false);
            }
            endHandle(handle);
        }
        break;
    case QUIC_STREAM_EVENT_RECEIVE: onReceive(handle, *event); break;
    case QUIC_STREAM_EVENT_SEND_COMPLETE:
        internalLog("QUIC_STREAM_EVENT_SEND_COMPLETE");
        releaseSendBlock(event->SEND_COMPLETE.ClientContext, event->SEND_COMPLETE.Canceled != FALSE);
        break;
    case QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN:
        if (isCurrent) {
            // The server's end of its direction ends only that direction:
            // the channel still sends until the app closes it. VV mode
            // delivers the whole reply now (unless it was reported overdue
            // and aborted already); otherwise only what is left (an empty
            // delivery tells the app nothing).
            const bool toldOverdue = !endReply();
            if (!toldOverdue && (vvMode || quicBuffer->getBufferSize() > 0)) {
                process();
            }
            quicBuffer->Reset();
            if (peerStarted_) {
                shutdownStream(); // nothing is ever sent on a server's stream
            }
        } else {
            shutdownHandle(handle, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL);
        }
        break;
    case QUIC_STREAM_EVENT_PEER_SEND_ABORTED:
        internalLog("QUIC_STREAM_EVENT_PEER_SEND_ABORTED");
        if (isCurrent && opened.load() && !discardReceived_.load() && endReply()) {
            std::string reason = "the server reset " + failureSubject() + " (code " +
                                 detail::hexText(event->PEER_SEND_ABORTED.ErrorCode) + ")";
            if (vvMode) {
                reason += "; the unfinished reply (" + std::to_string(quicBuffer->getBufferSize()) +
                          " bytes) is not delivered";
            }
            reportFailure(reason, event->PEER_SEND_ABORTED.ErrorCode);
        }
        break;
    case QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED:
        internalLog("Unhandled event");
        if (isCurrent && opened.load() && endReply()) {
            // Nothing sent on the channel would reach the server any more:
            // sends are refused from here on, and the app is told.
            opened.store(false);
            shutdownHandle(handle, QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND);
            reportFailure("the server stopped reading " + failureSubject() + " (code " +
                              detail::hexText(event->PEER_RECEIVE_ABORTED.ErrorCode) + ")",
                          event->PEER_RECEIVE_ABORTED.ErrorCode);
        }
        break;
    case QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE:
        internalLog("QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE");
        break;
    case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE:
        internalLog("QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE");
        // The handle's last event: give it up; it closes here, or when the
        // call holding it ends (an app close under way owns it already).
        if (isCurrent) {
            endReply(); // nothing is awaited from an ended stream
            opened.store(false);
        }
        endHandle(handle);
        break;
    case QUIC_STREAM_EVENT_IDEAL_SEND_BUFFER_SIZE:
        internalLog("QUIC_STREAM_EVENT_IDEAL_SEND_BUFFER_SIZE");
        break;
    default: internalLog("Unhandled event"); break;
    }
}

void QuicStream::onReceive(HQUIC handle, const QUIC_STREAM_EVENT& event)
{
    const bool isCurrent = handle == Stream.load();
    if (!isCurrent || discardReceived_.load() || (peerStarted_ && !opened.load())) {
        return; // consumed and dropped
    }
    const auto& receive = event.RECEIVE;
    uint64_t incoming = 0;
    for (uint32_t i = 0; i < receive.BufferCount; ++i) {
        incoming += receive.Buffers[i].Length;
    }
    const uint64_t held = quicBuffer->getRawBuffer()->size();
    if (held + incoming > receiveLimitBytes_.load()) {
        if (!endReply()) {
            return; // reported overdue and aborted meanwhile
        }
        discardReceived_.store(true);
        opened.store(false);
        quicBuffer->Reset();
        quicBuffer->getRawBuffer()->shrink_to_fit();
        shutdownHandle(handle, QUIC_STREAM_SHUTDOWN_FLAG_ABORT);
        internalLog("Received data exceeds the accumulation limit, stream aborted and data dropped");
        reportFailure("received data on " + failureSubject() + " passed the accumulation limit of " +
                      std::to_string(receiveLimitBytes_.load()) + " bytes; the stream was aborted");
        return;
    }
    for (uint32_t i = 0; i < receive.BufferCount; ++i) {
        quicBuffer->writeBuffer(receive.Buffers[i].Buffer, receive.Buffers[i].Length);
    }
    if (!vvMode) {
        process();
    }
}

void QuicStream::process()
{
    if (!opened.load()) {
        return;
    }
    std::shared_ptr<std::vector<uint8_t>> raw = quicBuffer->getRawBuffer();
    unsigned char* data = raw->data();
    const unsigned long size = quicBuffer->getBufferSize();
    if (vvMode) {
        if (testCallback_) {
            testCallback_(data, size);
        } else {
            internalLog("No test callback set, data dropped");
        }
        return;
    }
    // Reset even when the app's callback throws, so the next delivery does
    // not repeat these bytes.
    struct ResetOnExit {
        NaloQuicBuffer& buffer;
        ~ResetOnExit() { buffer.Reset(); }
    } resetOnExit{*quicBuffer};
    auto found = callbackMap_.find(channelName_);
    if (found == callbackMap_.end() || !found->second) {
        internalLog("No callback for channel [" + channelName_ + "], data dropped");
        return;
    }
    found->second(data, size);
}

bool QuicStream::send(const uint8_t* _data, uint32_t _size, QUIC_SEND_FLAGS _sendFlag)
{
    return sendReserved(_data, _size, _sendFlag, ChannelBacklog::Reservation()).ok();
}

CallResult QuicStream::sendReserved(const uint8_t* _data, uint32_t _size, QUIC_SEND_FLAGS _sendFlag,
                                    ChannelBacklog::Reservation _reservation)
{
    return sendCopy(_data, _size, _sendFlag, std::move(_reservation), nullptr);
}

CallResult QuicStream::sendReserved(const uint8_t* _data, uint32_t _size, QUIC_SEND_FLAGS _sendFlag,
                                    ChannelBacklog::Reservation _reservation, const ExpiringFrame& _frame)
{
    return sendCopy(_data, _size, _sendFlag, std::move(_reservation), &_frame);
}

CallResult QuicStream::sendCopy(const uint8_t* _data, uint32_t _size, QUIC_SEND_FLAGS _sendFlag,
                                ChannelBacklog::Reservation _reservation, const ExpiringFrame* _frame)
{
    internalLog(channelName_);
    if (!opened.load()) {
        internalLog("end of send");
        return CallResult::refused(Refusal::ChannelNotOpen);
    }
    detail::SendBlockPtr block = detail::makeSendBlock(_size);
    if (_size > 0) {
        std::memcpy(block->Buffer, _data, _size);
    }
    quic::quicutils::printText("*");
    QUIC_STATUS status =
        sendBlock(Stream.load(), block.release(), _sendFlag, std::move(_reservation), _frame);
    internalLog("$");
    if (QUIC_FAILED(status)) {
        internalLog("Failed to send stream");
        // The refused block is already released.
        return CallResult::fromStatus(status);
    }
    return CallResult::accepted(status);
}

bool QuicStream::send(const uint8_t* _data, uint32_t _size, QUIC_SEND_FLAGS _sendFlag,
                      std::string _channelName)
{
    (void)_sendFlag; // this send never ends the direction: always QUIC_SEND_FLAG_NONE
    internalLog(_channelName);
    if (!opened.load()) {
        return false;
    }
    if (_size > UINT32_MAX - kChannelHeaderBytes) {
        internalLog("Failed to send stream: payload too large for the channel header");
        return false;
    }
    detail::SendBlockPtr block = detail::makeSendBlock(_size + kChannelHeaderBytes);
    std::memset(block->Buffer, 0, kChannelHeaderBytes);
    std::memcpy(block->Buffer, _channelName.data(),
                std::min<size_t>(_channelName.size(), kChannelHeaderBytes));
    if (_size > 0) {
        std::memcpy(block->Buffer + kChannelHeaderBytes, _data, _size);
    }
    quic::quicutils::printText("*");
    QUIC_STATUS status = sendBlock(Stream.load(), block.release(), QUIC_SEND_FLAG_NONE);
    quic::quicutils::printText("$");
    if (QUIC_FAILED(status)) {
        quic::quicutils::printText("Failed to send stream... (%s)\n", helpers->QuicStatusToString(status));
        return false;
    }
    if (status != QUIC_STATUS_SUCCESS && status != QUIC_STATUS_PENDING) {
        quic::quicutils::printText("Streamsend Result: %s", helpers->QuicStatusToString(status));
    }
    return true;
}

} // namespace quicclient::client
