// NaloQuicConnection, channel half: the stream table, the two dedicated
// stream slots, the routing of sends and each channel send's backlog.
//
// The table and the slots are read and replaced under mutex_; the streams
// themselves are called after it is released, each call holding its stream
// (and, for an open, the connection's handle) for its duration.

#include <sys/types.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "platform/androidlog/androidLog.h"
#include "quicclient/connection/detail/connectionHandle.h"
#include "quicclient/connection/detail/logText.h"
#include "quicclient/connection/detail/replyWatch.h"
#include "quicclient/connection/naloQuicConnection.h"
#include "quicclient/utils/printSink.h"

namespace quicclient::client {

int NaloQuicConnection::getStreamID(std::string _channelName)
{
    return Channel(std::move(_channelName)).tableIndex();
}

// Opens a channel in the stream table, not in the two slots. False means either that the open
// failed or that the channel was already open.
bool NaloQuicConnection::openStream(std::string _channelName)
{
    const int id = getStreamID(_channelName);
    // Held through the open: a closed connection opens nothing, and the
    // handle cannot close under the open.
    const std::shared_ptr<detail::ConnectionHandle> handle = handleForCall();
    std::shared_ptr<QuicStream> stream;
    // Taken before the insert, so the first channel logs 0.
    size_t entriesBefore = 0;
    bool isNew = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = streamMap_->find(id);
        if (found != streamMap_->end()) {
            stream = found->second;
        } else {
            entriesBefore = streamMap_->size();
            isNew = true;
        }
    }
    if (isNew) {
        internalLog("opening new stream");
        quic::quicutils::printText("Opening new stream: %s (%zd)\n", _channelName.c_str(),
                                   static_cast<ssize_t>(entriesBefore));
        stream = makeStream(handle);
        stream->setChannelName(_channelName);
        {
            // Entered before the open, so a failed open leaves its entry behind; the next call for
            // this channel finds it not opened and tries the same stream object again.
            std::lock_guard<std::mutex> lock(mutex_);
            (*streamMap_)[id] = stream;
        }
        return stream->openStream(_channelName);
    }
    if (stream->isOpened()) {
        quic::quicutils::printText("The Stream already exists and opened\n");
        return false;
    }
    quic::quicutils::printText("Re-opening stream: %s\n", _channelName.c_str());
    // The null check comes first: with the connection's handle gone, the old stream is not
    // touched.
    return handle != nullptr && stream->openStream(_channelName);
}

bool NaloQuicConnection::openStream2(std::string _channelName)
{
    return openOnChannel(Channel(std::move(_channelName))).ok();
}

CallResult NaloQuicConnection::openOnChannel(const Channel& channel)
{
    return openChannel(channel, QUIC_SEND_FLAG_NONE);
}

// Opens a fresh stream for one of the two slots, whatever the slot held before. The new stream is
// in its slot before it is opened, and stays there if the open fails; a later open replaces it.
CallResult NaloQuicConnection::openChannel(const Channel& channel, QUIC_SEND_FLAGS announceFlags)
{
    internalLog(channel.isMotion() ? "opening imu stream" : "opening vid stream");
    // Held through the open (see openStream).
    const std::shared_ptr<detail::ConnectionHandle> handle = handleForCall();
    std::shared_ptr<QuicStream> stream = makeStream(handle);
    stream->setChannelName(channel.name());
    std::shared_ptr<QuicStream> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::shared_ptr<QuicStream>& slot = channel.slot() == ChannelSlot::Motion ? imuStream_ : vidStream_;
        // Swapped in one step under the lock, so a sender finds either the old stream or the new
        // one, never an empty slot in between.
        replaced = std::exchange(slot, stream);
    }
    if (replaced) {
        // Nothing can send on the replaced stream any more: end our direction
        // gracefully; it releases itself after its last event.
        replaced->retire();
    }
    CallResult result = stream->openAnnounced(channel.announcement(), announceFlags);
    // Without a handle the stream was made on a null connection, so its own refusal would hide the
    // real cause.
    if (!result.ok() && !handle) {
        result.refusal = Refusal::ConnectionClosed; // nothing opens on a closed connection
    }
    return result;
}

// Ends the stream in the channel's slot only; a table entry of the same name is left alone. Every
// channel that is not Motion maps to the vid slot.
void NaloQuicConnection::closeStream(std::string _channelName)
{
    const Channel channel(std::move(_channelName));
    std::shared_ptr<QuicStream> closing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The move empties the slot, so a second close finds null and does nothing, and later
        // sends are refused as ChannelNotOpen.
        closing = std::move(channel.slot() == ChannelSlot::Motion ? imuStream_ : vidStream_);
    }
    if (closing) {
        closing->retire();
    }
}

// Returns a shared copy, which keeps the stream alive for the caller even if the slot is replaced
// or emptied meanwhile.
std::shared_ptr<QuicStream> NaloQuicConnection::slotStream(const Channel& channel)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return channel.slot() == ChannelSlot::Motion ? imuStream_ : vidStream_;
}

// Sends on a table stream; it opens nothing, so a channel without an entry gets false.
bool NaloQuicConnection::send(const uint8_t* _data, uint32_t _size, QUIC_SEND_FLAGS _flags,
                              std::string _channelName)
{
    const Channel channel(std::move(_channelName));
    std::shared_ptr<QuicStream> stream;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = streamMap_->find(channel.tableIndex());
        if (found == streamMap_->end()) {
            return false; // an empty table has no entry either
        }
        stream = found->second;
    }
    return sendThroughBacklog(stream, _data, _size, _flags, channel).ok();
}

bool NaloQuicConnection::send2(const uint8_t* _data, uint32_t _size, QUIC_SEND_FLAGS _flags,
                               std::string _channelName)
{
    return sendOnChannel(_data, _size, _flags, Channel(std::move(_channelName))).ok();
}

// The slot's stream is read once and used for the whole call. The channel's delivery then picks
// the path: datagrams leave early, while a stream send goes through the backlog. The frame is used
// on the stream path only.
CallResult NaloQuicConnection::sendOnChannel(const uint8_t* _data, uint32_t _size, QUIC_SEND_FLAGS _flags,
                                             const Channel& channel, const ExpiringFrame* frame)
{
    __android_log_print(ANDROID_LOG_INFO, NCTAG.c_str(), "send2 thread id: %s",
                        detail::threadIdText().c_str());
    uint16_t targetPort = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        targetPort = targetPort_;
    }
    // The longest text, "targetPort: 65535", takes 17 characters and the terminator, well within
    // 32.
    char portLine[32];
    std::snprintf(portLine, sizeof portLine, "targetPort: %u", static_cast<unsigned>(targetPort));
    internalLog(portLine);
    const std::shared_ptr<QuicStream> stream = slotStream(channel);
    if (deliveryInUse(channel) == ChannelDelivery::Datagram) {
        // The channel must be open, as for its stream; its sends go as datagrams.
        if (!stream || !stream->isOpened()) {
            // Both cases look alike from the stream, so the handle decides: still held means only
            // the channel is missing, gone means the connection is.
            return CallResult::refused(handleForCall() ? Refusal::ChannelNotOpen : Refusal::ConnectionClosed);
        }
        return sendAsDatagram(_data, _size, channel);
    }
    if (channel.isMotion()) {
        internalLog("Calling stream send");
        try {
            __android_log_print(ANDROID_LOG_INFO, NCTAG.c_str(), "imu streamAddr: %s",
                                detail::pointerText(stream.get()).c_str());
        } catch (const std::exception&) {
            // A diagnostic line is never worth the process: skip it.
        }
    }
    CallResult result = sendThroughBacklog(stream, _data, _size, _flags, channel, frame);
    // BacklogFull and ConnectionLost already name the exact cause and are kept; any other refusal
    // becomes ConnectionClosed once the handle is gone.
    if (!result.ok() && result.refusal != Refusal::BacklogFull && result.refusal != Refusal::ConnectionLost &&
        !handleForCall()) {
        result.refusal = Refusal::ConnectionClosed; // the channel went with its connection
    }
    return result;
}

// Reserves the bytes before the stream sees them, then moves the reservation into the send, which
// owns it from there. A null stream is refused first, so it never takes up backlog.
CallResult NaloQuicConnection::sendThroughBacklog(const std::shared_ptr<QuicStream>& stream,
                                                  const uint8_t* data, uint32_t size, QUIC_SEND_FLAGS flags,
                                                  const Channel& channel, const ExpiringFrame* frame)
{
    if (!stream) {
        return CallResult::refused(Refusal::ChannelNotOpen);
    }
    ChannelBacklog::Reservation reservation;
    if (CallResult refused = reserveBacklog(channel, size, reservation); !refused.ok()) {
        return refused;
    }
    if (frame != nullptr) {
        return stream->sendReserved(data, size, flags, std::move(reservation), *frame);
    }
    return stream->sendReserved(data, size, flags, std::move(reservation));
}

CallResult NaloQuicConnection::reserveBacklog(const Channel& channel, uint32_t size,
                                              ChannelBacklog::Reservation& reservation)
{
    // The shared copy keeps this backlog alive through the reserve, which runs outside mutex_.
    std::shared_ptr<ChannelBacklog> backlog;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        backlog = backlog_;
    }
    // The whole size is taken or nothing is: with 900 bytes pending and a cap of 1000, a 200-byte
    // send is refused and the reservation stays empty.
    ChannelBacklog::Attempt attempt = backlog->reserve(channel.backlogKey(), size);
    if (!attempt.accepted) {
        // A long channel name cuts the line short at 159 characters; it cannot overrun the buffer.
        char line[160];
        std::snprintf(line, sizeof line,
                      "send refused: %s has %llu bytes pending, %u more would pass its cap of %llu",
                      channel.name().c_str(), static_cast<unsigned long long>(attempt.pendingBytes), size,
                      static_cast<unsigned long long>(attempt.capBytes));
        internalLog(line);
        return CallResult::refused(Refusal::BacklogFull);
    }
    reservation = std::move(attempt.reservation);
    return CallResult::accepted();
}

// Sends on a new stream of its own for every call. That stream enters neither the table nor a
// slot, and its bytes are not reserved in the channel backlog.
bool NaloQuicConnection::send(const uint8_t* _data, uint32_t _size, QUIC_SEND_FLAGS _flags)
{
    // Held through the open and the send: a closed connection opens nothing.
    const std::shared_ptr<detail::ConnectionHandle> handle = handleForCall();
    std::shared_ptr<QuicStream> stream = makeStream(handle);
    // Set before the open, so the mode and its callback are in place before the stream can have
    // any event.
    stream->setVVMode(vvMode, testCallback_);
    stream->openStream(); // a stream that did not open refuses the send below
    if (!stream->send(_data, _size, _flags)) {
        return false;
    }
    const uint32_t timeoutMs = replyTimeoutMs_.load();
    // Watched only after the send was accepted, so a refused send never reports an overdue reply.
    // A timeout of 0 turns the watch off.
    if (vvMode && timeoutMs > 0) {
        replyWatch_->watch(stream, std::chrono::milliseconds(timeoutMs));
    }
    return true;
}

// Read once per send: after a change from 500 to 2000, a reply already being watched keeps its 500
// ms and the next send gets 2000.
void NaloQuicConnection::setReplyTimeout(uint32_t _timeoutMs)
{
    replyTimeoutMs_.store(_timeoutMs);
}

// Counts table entries, including those whose stream failed to open; the two slots are not part of
// it.
size_t NaloQuicConnection::getStreamMapSize()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return streamMap_ ? streamMap_->size() : 0;
}

} // namespace quicclient::client
