/*
 * Keeps refused datagrams in a queue of batches, each a run of bytes with one stride and one
 * envelope, so a flush can hand a whole batch to the socket at once. send() tries the socket only
 * while the queue is empty and parks what was not taken; flush() drains from the front. bytes_
 * counts the unsent bytes over all batches, so it must change with every append, partial send and
 * pop.
 */
#include "udp/parkedDatagrams.h"

#include "common/limits.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nalo::transport {

// The pointers lead into this batch, so the result must not outlive it.
Envelope ParkedDatagrams::Batch::envelope() const
{
    Envelope env;
    if (toLen > 0) {
        env.to = &to.Ip;
        env.toLen = toLen;
    }
    if (hasFrom) env.from = &from.Ip;
    env.ecn = ecn;
    return env;
}

bool ParkedDatagrams::Batch::sameEnvelope(const Envelope& env) const
{
    // A null destination compares as length 0, the way park() stores it.
    const socklen_t otherToLen = env.to ? env.toLen : 0;
    const bool sameTo = toLen == otherToLen && (toLen == 0 || std::memcmp(&to.Ip, env.to, toLen) == 0);
    const bool sameFrom = hasFrom == (env.from != nullptr) &&
                          (!hasFrom || std::memcmp(&from.Ip, env.from, UdpSocket::addrLen(from)) == 0);
    return sameTo && sameFrom && ecn == env.ecn;
}

int ParkedDatagrams::send(UdpSocket& socket, const uint8_t* data, size_t len, size_t segSize,
                          const Envelope& env)
{
    if (!empty()) {
        park(data, len, segSize, env);
        return -EAGAIN;
    }
    const ssize_t n = socket.sendSegments(data, len, segSize, env);
    if (n == ssize_t(len)) return 0;
    if (n < 0 && n != -EAGAIN) return int(n);
    // With five 1200-byte datagrams and 2400 bytes taken, the last 3600 bytes are parked.
    const size_t taken = n > 0 ? size_t(n) : 0;
    park(data + taken, len - taken, segSize, env);
    return -EAGAIN;
}

int ParkedDatagrams::flush(UdpSocket& socket)
{
    while (!batches_.empty()) {
        Batch& b = batches_.front();
        const size_t left = b.data.size() - b.sent;
        const ssize_t n = socket.sendSegments(b.data.data() + b.sent, left, b.segSize, b.envelope());
        if (n >= 0 && size_t(n) < left) {
            // The buffer filled midway; whole datagrams were taken.
            b.sent += size_t(n);
            bytes_ -= size_t(n);
            return -EAGAIN;
        }
        if (n == -EAGAIN) return -EAGAIN;
        // A sent batch and a failed one both leave the queue, so an error can't block those behind
        // it.
        bytes_ -= left;
        batches_.pop_front();
        if (n < 0) return int(n);
    }
    return 0;
}

void ParkedDatagrams::park(const uint8_t* data, size_t len, size_t segSize, const Envelope& env)
{
    if (len == 0) return;
    if (bytes_ + len > kMaxParkedBytes) {
        // Only close packets can arrive while the write loop waits, so this
        // takes a peer flooding a closing connection; loss recovery covers it.
        overflowDrops_ += (len + segSize - 1) / segSize;
        return;
    }
    bytes_ += len;
    const bool single = len <= segSize;
    if (!batches_.empty()) {
        Batch& last = batches_.back();
        // A batch takes more datagrams only while its last one is whole:
        // the socket splits it every segSize bytes.
        const bool lastWhole = (last.data.size() - last.sent) % last.segSize == 0;
        // A lone datagram may be shorter than the stride but then ends the batch: after 500 and
        // 300 bytes at stride 500, 800 % 500 is not 0 and the next one starts a new batch.
        const bool fits = single ? len <= last.segSize : segSize == last.segSize;
        const size_t segments = last.segmentsLeft() + (len + last.segSize - 1) / last.segSize;
        if (last.sameEnvelope(env) && lastWhole && fits && segments <= kMaxBatchSegments &&
            last.data.size() + len <= kMaxBatchBytes) {
            last.data.insert(last.data.end(), data, data + len);
            return;
        }
    }
    Batch b;
    b.data.assign(data, data + len);
    // A lone datagram's own length becomes the stride, so later ones of that size can join.
    b.segSize = single ? len : segSize;
    if (env.to) {
        b.toLen = socklen_t(std::min<size_t>(env.toLen, sizeof(b.to)));
        std::memcpy(&b.to.Ip, env.to, b.toLen);
    }
    if (env.from) {
        b.hasFrom = true;
        const size_t fromLen = env.from->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        std::memcpy(&b.from.Ip, env.from, fromLen);
    }
    b.ecn = env.ecn;
    batches_.push_back(std::move(b));
}

} // namespace nalo::transport
