// Packets ngtcp2 writes back to back, gathered in one buffer so that a run
// of them leaves in one send (UDP GSO): every packet but the last is
// segmentSize bytes, and all share one path and one ECN mark, since one send
// carries one IP header.
#pragma once

#include "common/limits.h"

#include <msquic.h>
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace nalo::transport {

class PacketBatch {
public:
    explicit PacketBatch(std::vector<uint8_t>& buffer) : buffer_(buffer) {}

    // Where ngtcp2 writes the next packet (at most kTxUdpPayload bytes).
    uint8_t* tail() { return buffer_.data() + length_; }

    bool empty() const { return length_ == 0; }

    // Whether a packet of n bytes just written at tail() can join the
    // packets before it: same path (both ends: while a client moves, the old
    // and the new path leave from different sockets), same mark, and no
    // longer than the segment size.
    bool joins(const ngtcp2_path& path, uint8_t ecn, size_t n) const
    {
        return empty() || (ecn == ecn_ && n <= segmentSize_ && sameAddress(path.remote, to_, toLength_) &&
                           sameAddress(path.local, from_, fromLength_));
    }

    // Takes the packet of n bytes written at tail(), which joins().
    void add(const ngtcp2_path& path, uint8_t ecn, size_t n)
    {
        if (empty()) {
            segmentSize_ = n;
            ecn_ = ecn;
            toLength_ = socklen_t(path.remote.addrlen);
            std::memcpy(&to_.Ip, path.remote.addr, toLength_);
            fromLength_ = socklen_t(path.local.addrlen);
            std::memcpy(&from_.Ip, path.local.addr, fromLength_);
        }
        length_ += n;
        ++segments_;
        lastShort_ = n < segmentSize_;
    }

    // A shorter packet ends a run; so do the segment cap and a buffer with
    // no room for another full packet.
    bool complete() const
    {
        return lastShort_ || segments_ >= kMaxBatchSegments || length_ + kTxUdpPayload > kMaxBatchBytes;
    }

    // Moves a packet of n bytes written at tail() to the front of the
    // buffer, once the packets before it have been sent and cleared.
    void moveTailToFront(size_t tailOffset, size_t n)
    {
        std::memmove(buffer_.data(), buffer_.data() + tailOffset, n);
    }

    const uint8_t* data() const { return buffer_.data(); }
    size_t length() const { return length_; }
    size_t segmentSize() const { return segmentSize_; }
    uint8_t ecn() const { return ecn_; }
    ngtcp2_addr from() const { return {const_cast<sockaddr*>(&from_.Ip), fromLength_}; }
    ngtcp2_addr to() const { return {const_cast<sockaddr*>(&to_.Ip), toLength_}; }

    void clear()
    {
        length_ = segments_ = 0;
        lastShort_ = false;
    }

private:
    static bool sameAddress(const ngtcp2_addr& a, const QUIC_ADDR& b, socklen_t bLength)
    {
        return a.addrlen == bLength && std::memcmp(a.addr, &b.Ip, bLength) == 0;
    }

    std::vector<uint8_t>& buffer_;
    size_t length_ = 0;
    size_t segmentSize_ = 0;
    size_t segments_ = 0;
    bool lastShort_ = false;
    uint8_t ecn_ = 0;
    QUIC_ADDR from_{}, to_{};
    socklen_t fromLength_ = 0, toLength_ = 0;
};

} // namespace nalo::transport
