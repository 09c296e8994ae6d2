#pragma once

// The send backlog of each channel: bytes a channel send accepted and the
// transport has not yet completed (our transport completes a send once the
// peer has acknowledged all of it; a send canceled by a dying connection
// completes too). An optional cap per channel makes a send refuse what would
// take the backlog above it, so an app can drop a late frame instead of
// queueing it behind a slow link.
//
// Threads: sends reserve on the application's thread, completions release on
// the transport's threads, and pendingBytes and the caps may be read and set
// from any thread. Counters are atomic; the channel table has its own lock,
// held only to find or add a channel's counter.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quicclient/export.h"

namespace quicclient::client {

class NALO_EXPORT ChannelBacklog {
public:
    struct Counter {
        std::atomic<uint64_t> pendingBytes{0};
        std::atomic<uint64_t> capBytes{0}; // 0: no cap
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

    private:
        void release();
        std::shared_ptr<Counter> counter_;
        uint64_t bytes_ = 0;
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
    uint64_t pendingBytes(const std::string& channel) const;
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
