// NaloQuicConnection, channel half: the stream table, the two dedicated
// stream slots and the routing of sends.

#include <sys/types.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "platform/androidlog/androidLog.h"
#include "quicclient/connection/detail/logText.h"
#include "quicclient/connection/naloQuicConnection.h"

namespace quicclient::client {

namespace {

// Chooses the stream that carries a payload. openStream and the send that takes a channel name
// look streams up in streamMap_ by the number from getStreamID, while openChannel, closeStream and
// send2 work on imuStream_ and vidStream_. The two sets are separate, so a channel opened in one
// is not found by the sends of the other. Opening a stream runs under a HandleCall, which puts off
// the close of the connection handle until the call ends.
const std::string kImuChannel = "imu_";

} // namespace

int NaloQuicConnection::getStreamID(std::string _channelName)
{
    if (_channelName == "vid_") return 1;
    if (_channelName == "imu_") return 2;
    if (_channelName == "colr") return 10;
    if (_channelName == "dpth") return 11;
    if (_channelName == "occ_") return 12;
    // Names not listed share 99 and so one table entry: after openStream("abc_"), a send to "xyz_"
    // finds that same stream.
    return 99;
}

bool NaloQuicConnection::openStream(std::string _channelName)
{
    const int id = getStreamID(_channelName);
    auto found = streamMap_->find(id);
    if (found == streamMap_->end()) {
        internalLog("opening new stream");
        std::printf("Opening new stream: %s (%zd)\n", _channelName.c_str(),
                    static_cast<ssize_t>(streamMap_->size()));
        HandleCall call(*this); // a closed connection opens nothing
        // The stream enters the table before its open is tried, so after a failed open the next
        // call for this channel takes the re-opening path below.
        std::shared_ptr<QuicStream> stream = makeStream(call.handle());
        (*streamMap_)[id] = stream;
        stream->setChannelName(_channelName);
        return stream->openStream(_channelName);
    }
    if (found->second->isOpened()) {
        // False here means that no new stream was opened, not that the channel is unusable.
        std::printf("The Stream already exists and opened\n");
        return false;
    }
    std::printf("Re-opening stream: %s\n", _channelName.c_str());
    HandleCall call(*this);
    // handle() is null unless the connection handle is open; testing it first leaves the old
    // stream untouched in that case.
    return call.handle() != nullptr && found->second->openStream(_channelName);
}

bool NaloQuicConnection::openStream2(std::string _channelName)
{
    return openChannel(_channelName, QUIC_SEND_FLAG_NONE);
}

bool NaloQuicConnection::openChannel(const std::string& _channelName, QUIC_SEND_FLAGS announceFlags)
{
    const bool isImu = _channelName == kImuChannel;
    internalLog(isImu ? "opening imu stream" : "opening vid stream");
    HandleCall call(*this); // a closed connection opens nothing
    std::shared_ptr<QuicStream> stream = makeStream(call.handle());
    // Every name other than "imu_" selects vidStream_, so "colr" lands there too. The slot keeps
    // the new stream even if the open below fails.
    std::shared_ptr<QuicStream>& slot = isImu ? imuStream_ : vidStream_;
    std::shared_ptr<QuicStream> replaced = std::exchange(slot, stream);
    if (replaced) {
        // Nothing can send on the replaced stream any more: end our direction
        // gracefully; it releases itself after its last event.
        replaced->retire();
    }
    stream->setChannelName(_channelName);
    return stream->openStream(_channelName, announceFlags);
}

void NaloQuicConnection::closeStream(std::string _channelName)
{
    // Acts on the two slots only; streams in streamMap_ are not affected. With an empty slot
    // nothing happens.
    std::shared_ptr<QuicStream>& slot = _channelName == kImuChannel ? imuStream_ : vidStream_;
    std::shared_ptr<QuicStream> closing = std::move(slot);
    slot.reset();
    if (closing) {
        closing->retire();
    }
}

bool NaloQuicConnection::send(const uint8_t* _data, uint32_t _size, QUIC_SEND_FLAGS _flags,
                              std::string _channelName)
{
    const int id = getStreamID(_channelName);
    if (!streamMap_ || streamMap_->empty()) {
        return false;
    }
    auto found = streamMap_->find(id);
    if (found == streamMap_->end()) {
        return false;
    }
    // This reference keeps the stream alive during the send, even if its table entry goes away
    // meanwhile.
    std::shared_ptr<QuicStream> stream = found->second;
    return sendOnChannel(stream, _data, _size, _flags, _channelName);
}

bool NaloQuicConnection::send2(const uint8_t* _data, uint32_t _size, QUIC_SEND_FLAGS _flags,
                               std::string _channelName)
{
    __android_log_print(ANDROID_LOG_INFO, NCTAG.c_str(), "send2 thread id: %s",
                        detail::threadIdText().c_str());
    char portLine[32];
    // The label takes 12 characters and a 32-bit number at most 10 digits, so with the terminator
    // 23 of the 32 bytes are enough.
    std::snprintf(portLine, sizeof portLine, "targetPort: %u", static_cast<unsigned>(targetPort_));
    internalLog(portLine);
    if (_channelName == kImuChannel) {
        internalLog("Calling stream send");
        try {
            __android_log_print(ANDROID_LOG_INFO, NCTAG.c_str(), "imu streamAddr: %s",
                                detail::pointerText(imuStream_.get()).c_str());
        } catch (const std::exception&) {
            // A diagnostic line is never worth the process: skip it.
        }
        std::shared_ptr<QuicStream> stream = imuStream_;
        return sendOnChannel(stream, _data, _size, _flags, _channelName);
    }
    std::shared_ptr<QuicStream> stream = vidStream_;
    // The backlog is counted under the caller's name, even when that name is not "vid_".
    return sendOnChannel(stream, _data, _size, _flags, _channelName);
}

// Makes a new stream for each call and skips sendOnChannel, so no backlog reservation is made
// here.
bool NaloQuicConnection::send(const uint8_t* _data, uint32_t _size, QUIC_SEND_FLAGS _flags)
{
    HandleCall call(*this); // a closed connection opens nothing
    std::shared_ptr<QuicStream> stream = makeStream(call.handle());
    stream->setVVMode(vvMode, testCallback_);
    stream->openStream(); // a stream that did not open refuses the send below
    return stream->send(_data, _size, _flags);
}

size_t NaloQuicConnection::getStreamMapSize()
{
    return streamMap_ ? streamMap_->size() : 0;
}

} // namespace quicclient::client
