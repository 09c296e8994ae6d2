/*
 * Keeps, per channel name, a shared counter of bytes accepted but not yet finished, and refuses a
 * send that would push that count over the channel's cap. A successful reserve() hands out a
 * Reservation that holds its bytes in the count until it is released or destroyed, so the count
 * falls on every path that drops it. Totals are atomics; the completion times behind the
 * percentiles sit under their own mutex, and the channel map under another.
 */
#include "quicclient/connection/channelBacklog.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quicclient::client {

ChannelBacklog::Reservation::Reservation(std::shared_ptr<Counter> counter, uint64_t bytes)
    : counter_(std::move(counter)), bytes_(bytes), acceptedAt_(std::chrono::steady_clock::now())
{}

ChannelBacklog::Reservation::~Reservation()
{
    release();
}

// The source is left with a null counter and zero bytes, so the bytes are given back once only, by
// the new owner. The acceptance time travels along, so the measured time spans moves.
ChannelBacklog::Reservation::Reservation(Reservation&& other) noexcept
    : counter_(std::move(other.counter_)), bytes_(std::exchange(other.bytes_, 0)),
      acceptedAt_(other.acceptedAt_)
{}

ChannelBacklog::Reservation& ChannelBacklog::Reservation::operator=(Reservation&& other) noexcept
{
    if (this != &other) {
        // Gives back the bytes held so far before taking over the other's; otherwise they would
        // stay pending for good.
        release();
        counter_ = std::move(other.counter_);
        bytes_ = std::exchange(other.bytes_, 0);
        acceptedAt_ = other.acceptedAt_;
    }
    return *this;
}

// Adds to the acknowledged total and records the time since acceptance, but leaves the bytes
// pending until release(). It must run before release(), which drops the counter and turns this
// into a no-op.
void ChannelBacklog::Reservation::markAcknowledged()
{
    if (!counter_) {
        return;
    }
    counter_->bytesAcked.fetch_add(bytes_);
    const auto elapsed = std::chrono::steady_clock::now() - acceptedAt_;
    counter_->recordCompletion(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
}

void ChannelBacklog::Counter::recordCompletion(uint64_t micros)
{
    std::lock_guard<std::mutex> lock(windowMutex);
    // Overwrites the oldest sample once the window is full; times too long for 32 bits are stored
    // as UINT32_MAX.
    completionUs[completionCount % kCompletionWindow] =
        static_cast<uint32_t>(std::min<uint64_t>(micros, UINT32_MAX));
    ++completionCount;
}

// Harmless to repeat: the first call drops the counter, so later ones, the destructor's included,
// subtract nothing.
void ChannelBacklog::Reservation::release()
{
    if (counter_) {
        counter_->pendingBytes.fetch_sub(bytes_);
        counter_.reset();
    }
    bytes_ = 0;
}

ChannelBacklog::Attempt ChannelBacklog::reserve(const std::string& channel, uint64_t bytes)
{
    std::shared_ptr<Counter> counter = counterOf(channel);
    Attempt attempt;
    uint64_t pending = counter->pendingBytes.load();
    for (;;) {
        const uint64_t cap = counter->capBytes.load();
        // A cap of 0 means no limit, and an idle channel takes a send of any size, so one larger
        // than the cap can still go out. With cap 1000 and 800 pending, 300 more is refused
        // (1100), while 200 fits exactly.
        if (cap != 0 && pending != 0 && pending + bytes > cap) {
            attempt.pendingBytes = pending;
            attempt.capBytes = cap;
            return attempt;
        }
        // Completions may lower the count meanwhile; retry with the new value.
        if (counter->pendingBytes.compare_exchange_weak(pending, pending + bytes)) {
            break;
        }
    }
    attempt.accepted = true;
    attempt.reservation = Reservation(std::move(counter), bytes);
    return attempt;
}

void ChannelBacklog::noteSending(const std::string& channel, uint64_t bytes)
{
    std::shared_ptr<Counter> counter = counterOf(channel);
    counter->sends.fetch_add(1);
    counter->bytesSent.fetch_add(bytes);
}

// Takes back what an earlier noteSending() of the same size counted; without that call the totals
// would drop for a send never counted.
void ChannelBacklog::noteRefused(const std::string& channel, uint64_t bytes)
{
    std::shared_ptr<Counter> counter = counterOf(channel);
    counter->sends.fetch_sub(1);
    counter->bytesSent.fetch_sub(bytes);
    counter->sendsRefused.fetch_add(1);
}

ChannelStats ChannelBacklog::stats(const std::string& channel) const
{
    ChannelStats out;
    std::shared_ptr<Counter> counter = findCounter(channel);
    if (!counter) {
        return out;
    }
    out.pendingBytes = counter->pendingBytes.load();
    out.bytesSent = counter->bytesSent.load();
    out.bytesAcked = counter->bytesAcked.load();
    out.sends = counter->sends.load();
    out.sendsRefused = counter->sendsRefused.load();
    std::vector<uint32_t> window;
    {
        std::lock_guard<std::mutex> lock(counter->windowMutex);
        const size_t n = std::min(counter->completionCount, kCompletionWindow);
        // Copied so that the reordering below happens outside the lock and leaves the ring itself
        // untouched.
        window.assign(counter->completionUs.begin(), counter->completionUs.begin() + static_cast<long>(n));
    }
    if (window.empty()) {
        return out;
    }
    // Nearest rank: the smallest sample with at least p% of the window at or below it.
    auto percentile = [&window](size_t percent) {
        // Rounds up, so rank is at least 1 for a non-empty window. With 10 samples, p50 gives rank
        // 5 and p99 rank 10, the largest.
        const size_t rank = (percent * window.size() + 99) / 100;
        std::nth_element(window.begin(), window.begin() + static_cast<long>(rank - 1), window.end());
        return static_cast<uint64_t>(window[rank - 1]);
    };
    out.completionSamples = static_cast<uint32_t>(window.size());
    out.completionP50Us = percentile(50);
    out.completionP99Us = percentile(99);
    return out;
}

uint64_t ChannelBacklog::pendingBytes(const std::string& channel) const
{
    std::shared_ptr<Counter> counter = findCounter(channel);
    return counter ? counter->pendingBytes.load() : 0;
}

void ChannelBacklog::setCap(const std::string& channel, uint64_t capBytes)
{
    // Creates the counter if needed, so a cap can be set before the channel's first send.
    counterOf(channel)->capBytes.store(capBytes);
}

uint64_t ChannelBacklog::cap(const std::string& channel) const
{
    std::shared_ptr<Counter> counter = findCounter(channel);
    return counter ? counter->capBytes.load() : 0;
}

std::shared_ptr<ChannelBacklog::Counter> ChannelBacklog::counterOf(const std::string& channel)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Counter>& counter = channels_[channel];
    if (!counter) {
        counter = std::make_shared<Counter>();
    }
    return counter;
}

// Never creates an entry, so asking about an unknown channel does not grow the map.
std::shared_ptr<ChannelBacklog::Counter> ChannelBacklog::findCounter(const std::string& channel) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = channels_.find(channel);
    return found != channels_.end() ? found->second : nullptr;
}

} // namespace quicclient::client
