/*
 * Counts the bytes in flight per channel and refuses a send that would exceed the channel's cap.
 * reserve() adds the bytes to the channel's atomic counter and hands back a Reservation, whose
 * destruction subtracts them again. Counters are shared between the table and the reservations, so
 * a late completion still has a valid counter even if the table is gone.
 */
#include "quicclient/connection/channelBacklog.h"

#include <utility>

namespace quicclient::client {

ChannelBacklog::Reservation::Reservation(std::shared_ptr<Counter> counter, uint64_t bytes)
    : counter_(std::move(counter)), bytes_(bytes)
{}

ChannelBacklog::Reservation::~Reservation()
{
    release();
}

// Leaves the source with a null counter, so its destructor subtracts nothing and the bytes are
// given back once.
ChannelBacklog::Reservation::Reservation(Reservation&& other) noexcept
    : counter_(std::move(other.counter_)), bytes_(std::exchange(other.bytes_, 0))
{}

ChannelBacklog::Reservation& ChannelBacklog::Reservation::operator=(Reservation&& other) noexcept
{
    if (this != &other) {
        // Gives back the bytes held so far before the members are overwritten; otherwise they
        // would stay counted for good.
        release();
        counter_ = std::move(other.counter_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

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
        // With a cap of 100, 80 pending and 30 more is refused, while 150 on an empty channel
        // passes.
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

uint64_t ChannelBacklog::pendingBytes(const std::string& channel) const
{
    std::shared_ptr<Counter> counter = findCounter(channel);
    return counter ? counter->pendingBytes.load() : 0;
}

void ChannelBacklog::setCap(const std::string& channel, uint64_t capBytes)
{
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

// Unlike counterOf, adds no entry, so asking about an unknown channel leaves the table unchanged.
std::shared_ptr<ChannelBacklog::Counter> ChannelBacklog::findCounter(const std::string& channel) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = channels_.find(channel);
    return found != channels_.end() ? found->second : nullptr;
}

} // namespace quicclient::client
