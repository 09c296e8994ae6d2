// NaloQuicClient: what a media sender tunes its sending by: frames that
// expire (sendFrame) and what is told of them, and the target rate.
#include "quicclient/client/NaloQuicClient.h"

#include <cstdio>

#include "quicclient/utils/printSink.h"

namespace quicclient::client {

// Collapses the CallResult to its ok() flag, so a caller that must tell a refusal before
// initialize() from a bad age needs trySendFrame.
bool NaloQuicClient::sendFrame(const char* _channelName, const unsigned char* _data, size_t _size,
                               uint32_t _maxAgeMs)
{
    return trySendFrame(_channelName, _data, _size, _maxAgeMs).ok();
}

// The checks run in order, initialization first and then the age, and the first to fail decides
// the Refusal. A frame that passes both gets the result of sendOnCurrent unchanged.
CallResult NaloQuicClient::trySendFrame(const char* _channelName, const unsigned char* _data, size_t _size,
                                        uint32_t _maxAgeMs)
{
    if (!initialized) {
        quic::quicutils::printText("\nNaloQuicClient is not initialized\n");
        return CallResult::refused(Refusal::NotInitialized);
    }
    // Both ends of 1..MAX_FRAME_AGE_MS are accepted; 0 is refused and does not mean "no expiry".
    if (_maxAgeMs == 0 || _maxAgeMs > FrameExpiry::MAX_FRAME_AGE_MS) {
        char line[96];
        std::snprintf(line, sizeof line, "sendFrame refused: a maximum age of %u ms is outside 1..%u",
                      static_cast<unsigned>(_maxAgeMs), static_cast<unsigned>(FrameExpiry::MAX_FRAME_AGE_MS));
        internalLogWAddr(line);
        return CallResult::refused(Refusal::TransportRefused, QUIC_STATUS_INVALID_PARAMETER);
    }
    const std::string channel = _channelName != nullptr ? _channelName : "";
    // The frame is a local that pairs the age with the channel's expiry record; the pointer to it
    // passed below is good only until this call returns.
    const ExpiringFrame frame{_maxAgeMs, frameExpiry_.recordOf(channel)};
    return sendOnCurrent(_data, _size, QUIC_SEND_FLAG_NONE, channel.c_str(), &frame);
}

ExpiredFrameCounts NaloQuicClient::expiredFrames(const char* _channelName)
{
    return frameExpiry_.counts(_channelName != nullptr ? _channelName : "");
}

// A null name becomes the empty name, as in trySendFrame and expiredFrames, so all three address
// the same channel.
NaloQuicClient* NaloQuicClient::setFrameExpiredCallback(const char* _channelName,
                                                        FrameExpiredCallback _callback)
{
    frameExpiry_.setCallback(_channelName != nullptr ? _channelName : "", std::move(_callback));
    return this;
}

NaloQuicClient* NaloQuicClient::setTargetRateCallback(std::function<void(uint64_t bitsPerSecond)> _callback)
{
    targetRate_->setCallback(std::move(_callback));
    return this;
}

} // namespace quicclient::client
