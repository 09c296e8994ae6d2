// The order in which streams with unsent data get the next packet: the
// highest priority first (msquic's QUIC_PARAM_STREAM_PRIORITY, 0 low to
// 0xFFFF high), and within one priority a round robin: a stream that fed a
// packet and still has data goes to the back of its priority (rotate), so a
// stream that never runs out of data cannot starve its peers. The write loop
// only asks who is first and tells what happened to it; the order is kept
// here alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>

namespace nalo::transport {

template <class Item>
class BasicSendScheduler {
public:
    bool empty() const { return buckets_.empty(); }
    // The item to serve next and its priority; the scheduler must not be empty.
    Item front() const { return buckets_.begin()->second.front(); }
    uint16_t frontPriority() const { return buckets_.begin()->first; }
    // Joins at the back of its priority; an item is queued at most once (the
    // caller keeps that flag, Stream::joinSendQueue).
    void push(Item item, uint16_t priority) { buckets_[priority].push_back(item); }
    // The front leaves: it has nothing more to send, or waits for credit.
    void popFront()
    {
        auto it = buckets_.begin();
        it->second.pop_front();
        if (it->second.empty()) buckets_.erase(it);
    }
    // The front fed a packet and has more: to the back of its priority,
    // which may have changed meanwhile.
    void rotateFront(uint16_t priority)
    {
        const Item item = front();
        popFront();
        push(item, priority);
    }
    void clear() { buckets_.clear(); }
    // Takes a stream out wherever it waits (a stream that ends while
    // queued: the scheduler must never hand out a freed stream).
    void remove(const Item& item)
    {
        for (auto it = buckets_.begin(); it != buckets_.end();) {
            std::deque<Item>& queue = it->second;
            queue.erase(std::remove(queue.begin(), queue.end(), item), queue.end());
            it = queue.empty() ? buckets_.erase(it) : std::next(it);
        }
    }

private:
    std::map<uint16_t, std::deque<Item>, std::greater<uint16_t>> buckets_;
};

class Stream;
using SendScheduler = BasicSendScheduler<Stream*>;

} // namespace nalo::transport
