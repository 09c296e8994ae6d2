#pragma once

// FrameExpiry: the frames sent with a maximum age (NaloQuicClient::sendFrame)
// that expired before they began to leave, counted per channel, and the
// optional per-channel callback told of each. The transport withdraws such a
// frame whole from the channel's stream, so what the server receives is
// always whole frames, in order; the frame's send completes as canceled.
//
// Threads: frames are sent from the application's threads and expire on the
// transport's threads; counts and callbacks may be read and set from any
// thread. A callback runs on the transport thread that withdrew the frame,
// with no lock of the library held.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quicclient/export.h"

namespace quicclient::client {

struct ExpiredFrameCounts {
    uint64_t framesExpired = 0;
    uint64_t bytesExpired = 0;
};

// The channel's name and the size of the frame that expired.
using FrameExpiredCallback = std::function<void(const std::string& channel, uint64_t frameBytes)>;

class NALO_EXPORT FrameExpiry {
public:
    // Longest age a frame may carry (the transport's limit): freshness past
    // a minute is not what an expiring frame is for.
    static constexpr uint32_t MAX_FRAME_AGE_MS = 60'000;

    // One channel's counts and callback; each frame in flight holds it.
    class Record {
    public:
        explicit Record(std::string channel) : channel_(std::move(channel)) {}
        // Counts one expired frame, then tells the callback.
        void noteExpired(uint64_t frameBytes);
        ExpiredFrameCounts counts() const;
        void setCallback(FrameExpiredCallback callback);

    private:
        const std::string channel_;
        std::atomic<uint64_t> framesExpired_{0};
        std::atomic<uint64_t> bytesExpired_{0};
        mutable std::mutex callbackMutex_;
        std::shared_ptr<const FrameExpiredCallback> callback_;
    };

    std::shared_ptr<Record> recordOf(const std::string& channel);
    ExpiredFrameCounts counts(const std::string& channel) const;
    void setCallback(const std::string& channel, FrameExpiredCallback callback);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Record>> channels_;
};

// What a frame send carries down to its stream: its age, and whom to tell
// when it expires.
struct ExpiringFrame {
    uint32_t maxAgeMs = 0;
    std::shared_ptr<FrameExpiry::Record> record;
};

} // namespace quicclient::client
