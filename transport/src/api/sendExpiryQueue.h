// The deadlines of a connection's expiring stream sends
// (QUIC_PARAM_STREAM_NALO_EXPIRING_SEND), earliest first, so the connection's
// timer wakes for the next one and each due stream withdraws what expired.
// Worker thread only. Streams are held weakly: a stream that ended meanwhile
// simply drops out.
#pragma once

#include "api/stream.h"
#include "common/clock.h"

#include <memory>
#include <queue>
#include <utility>
#include <vector>

namespace nalo::transport {

class SendExpiryQueue {
public:
    void watch(const std::shared_ptr<Stream>& stream, uint64_t expiresAtNs)
    {
        due_.push(Entry{expiresAtNs, stream});
    }
    uint64_t nextDeadline() const { return due_.empty() ? kNever : due_.top().atNs; }
    // Withdraws the expired sends of every stream whose deadline passed;
    // true when any send was withdrawn (its completion is to deliver).
    bool expire(uint64_t nowNs)
    {
        bool withdrew = false;
        while (!due_.empty() && due_.top().atNs <= nowNs) {
            std::shared_ptr<Stream> stream = due_.top().stream.lock();
            due_.pop();
            if (stream && stream->withdrawExpired(nowNs) > 0) withdrew = true;
        }
        return withdrew;
    }
    void clear() { due_ = {}; }

private:
    struct Entry {
        uint64_t atNs;
        std::weak_ptr<Stream> stream;
        bool operator>(const Entry& other) const { return atNs > other.atNs; }
    };
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> due_;
};

} // namespace nalo::transport
