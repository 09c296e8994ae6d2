/*
 * Keeps, per channel name, a count of expired frames and their bytes, and tells the application of
 * each expiry through an optional callback. A channel's record is made on first use, whether to
 * count or to register a callback, and handed out as a shared pointer so its holder works without
 * the map's lock. Each record guards its callback with a mutex of its own.
 */
#include "quicclient/connection/frameExpiry.h"

#include "nalo/quicSendExtensions.h"

namespace quicclient::client {

static_assert(FrameExpiry::MAX_FRAME_AGE_MS == NALO_MAX_SEND_AGE_MS, "the client's limit is the transport's");

void FrameExpiry::Record::noteExpired(uint64_t frameBytes)
{
    framesExpired_.fetch_add(1);
    bytesExpired_.fetch_add(frameBytes);
    std::shared_ptr<const FrameExpiredCallback> callback;
    {
        // Only the pointer is copied under the lock: the callback runs unlocked, so it may call
        // setCallback itself, and a replaced callback lives until this call ends.
        std::lock_guard<std::mutex> lock(callbackMutex_);
        callback = callback_;
    }
    if (callback && *callback) {
        try {
            (*callback)(channel_, frameBytes);
        } catch (...) {
            // The app's exception must not reach the transport's thread.
        }
    }
}

ExpiredFrameCounts FrameExpiry::Record::counts() const
{
    return ExpiredFrameCounts{framesExpired_.load(), bytesExpired_.load()};
}

void FrameExpiry::Record::setCallback(FrameExpiredCallback callback)
{
    auto shared = std::make_shared<const FrameExpiredCallback>(std::move(callback));
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback_ = std::move(shared);
}

std::shared_ptr<FrameExpiry::Record> FrameExpiry::recordOf(const std::string& channel)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A new name gets a null pointer here, filled just below.
    std::shared_ptr<Record>& record = channels_[channel];
    if (!record) {
        record = std::make_shared<Record>(channel);
    }
    return record;
}

ExpiredFrameCounts FrameExpiry::counts(const std::string& channel) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = channels_.find(channel);
    return found == channels_.end() ? ExpiredFrameCounts{} : found->second->counts();
}

void FrameExpiry::setCallback(const std::string& channel, FrameExpiredCallback callback)
{
    recordOf(channel)->setCallback(std::move(callback));
}

} // namespace quicclient::client
