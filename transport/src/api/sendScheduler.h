// The order in which streams with unsent data get the next packet: the
// highest priority first (msquic's QUIC_PARAM_STREAM_PRIORITY, 0 low to
// 0xFFFF high), and within one priority a round robin that moves a stream to
// the back after every packet it fed, so a stream that never runs out of
// data cannot starve its peers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>

namespace nalo::transport {

class Stream;

class SendScheduler {
public:
    bool empty() const { return buckets_.empty(); }
    // The stream to serve next; the scheduler must not be empty.
    Stream* front() const { return buckets_.begin()->second.front(); }
    void push(Stream* s, uint16_t priority) { buckets_[priority].push_back(s); }
    void popFront()
    {
        auto it = buckets_.begin();
        it->second.pop_front();
        if (it->second.empty()) buckets_.erase(it);
    }
    void clear() { buckets_.clear(); }
    // Takes a stream out wherever it waits (a stream that ends while
    // queued: the scheduler must never hand out a freed stream).
    void remove(const Stream* s)
    {
        for (auto it = buckets_.begin(); it != buckets_.end();) {
            std::deque<Stream*>& queue = it->second;
            queue.erase(std::remove(queue.begin(), queue.end(), s), queue.end());
            it = queue.empty() ? buckets_.erase(it) : std::next(it);
        }
    }

private:
    std::map<uint16_t, std::deque<Stream*>, std::greater<uint16_t>> buckets_;
};

} // namespace nalo::transport
