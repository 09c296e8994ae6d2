#pragma once

// The send backlog of each channel: bytes a channel send accepted and the
// transport has not yet completed (our transport completes a send once the
// peer has acknowledged all of it; a send canceled by a dying connection
// completes too). An optional cap per channel makes a send refuse what would
// take the backlog above it, so an app can drop a late frame instead of
// queueing it behind a slow link.
//
// It also keeps each channel's send record (ChannelStats): what was sent,
// refused and acknowledged, and how long acknowledged sends took from the
// moment the channel accepted them.
//
// Threads: sends reserve on the application's thread, completions release on
// the transport's threads, and pendingBytes, stats and the caps may be read
// and set from any thread. Counters are atomic; the channel table has its own
// lock, held only to find or add a channel's counter, and each channel's
// window of completion times one of its own.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quicclient/export.h"

namespace quicclient::client {

// One channel's sends since the client was made (they outlive reconnects).
struct ChannelStats {
    uint64_t pendingBytes = 0; // accepted and not yet completed
    uint64_t bytesSent = 0;    // bytes of the accepted sends (the payload, without the channel name)
    uint64_t bytesAcked = 0;   // bytes of the sends the server acknowledged in full
    uint64_t sends = 0;        // sends the channel accepted
    uint64_t sendsRefused =
        0; // sends refused: the backlog cap, a channel not open, a reconnect, the transport
    // From a send's acceptance to the acknowledgement of its last byte, over
    // the last completionSamples acknowledged sends (at most
    // ChannelBacklog::kCompletionWindow); 0 when there is none.
    uint64_t completionP50Us = 0;
    uint64_t completionP99Us = 0;
    uint32_t completionSamples = 0;
    // Frames sent with a maximum age (sendFrame) withdrawn before they began
    // to leave, and their bytes: the client's expiredFrames() of the channel.
    uint64_t framesExpired = 0;
    uint64_t bytesExpired = 0;
};

class NALO_EXPORT ChannelBacklog {
public:
    // Completion times kept per channel: at 30 frames a second about eight
    // seconds of video, recent enough to follow a link that changes, and
    // enough samples for a 99th percentile to mean something.
    static constexpr size_t kCompletionWindow = 256;

    struct Counter {
        std::atomic<uint64_t> pendingBytes{0};
        std::atomic<uint64_t> capBytes{0}; // 0: no cap
        std::atomic<uint64_t> bytesSent{0};
        std::atomic<uint64_t> bytesAcked{0};
        std::atomic<uint64_t> sends{0};
        std::atomic<uint64_t> sendsRefused{0};
        std::mutex windowMutex; // the completion window below
        std::array<uint32_t, kCompletionWindow> completionUs{};
        size_t completionCount = 0; // samples written so far (the window wraps)
        void recordCompletion(uint64_t micros);
    };

    // Bytes counted against one channel until the send they belong to
    // completes; releases them when destroyed (move-only).
    class Reservation {
    public:
        Reservation() = default;
        Reservation(std::shared_ptr<Counter> counter, uint64_t bytes);
        ~Reservation();
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        // The server acknowledged the whole send: it counts as acked and its
        // time since acceptance joins the channel's window.
        void markAcknowledged();

    private:
        void release();
        std::shared_ptr<Counter> counter_;
        uint64_t bytes_ = 0;
        std::chrono::steady_clock::time_point acceptedAt_{};
    };

    // Outcome of a reservation attempt; when refused, what the channel held.
    struct Attempt {
        bool accepted = false;
        Reservation reservation;
        uint64_t pendingBytes = 0;
        uint64_t capBytes = 0;
    };

    // Counts bytes against channel. Refused when the channel has a cap, has
    // bytes pending, and these would take it above the cap: a frame larger
    // than the cap still goes out alone, so no frame size is unsendable.
    Attempt reserve(const std::string& channel, uint64_t bytes);
    // The channel's send record, kept by the client's send call: a send is
    // counted as sent before it is handed on (its acknowledgement may come
    // before the call returns, and must never outrun it), and taken back as
    // refused when it was refused, for whatever reason (the cap, no stream,
    // a reconnect under way, the transport).
    void noteSending(const std::string& channel, uint64_t bytes);
    void noteRefused(const std::string& channel, uint64_t bytes);
    uint64_t pendingBytes(const std::string& channel) const;
    ChannelStats stats(const std::string& channel) const;
    // 0 removes the cap. Applies to later sends on the channel.
    void setCap(const std::string& channel, uint64_t capBytes);
    uint64_t cap(const std::string& channel) const;

private:
    std::shared_ptr<Counter> counterOf(const std::string& channel);
    std::shared_ptr<Counter> findCounter(const std::string& channel) const;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Counter>> channels_;
};

} // namespace quicclient::client
