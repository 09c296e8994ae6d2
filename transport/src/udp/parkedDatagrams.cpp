#include "udp/parkedDatagrams.h"

#include "common/limits.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nalo::transport {

namespace {
const sockaddr* destination(const QUIC_ADDR& to, socklen_t toLen)
{
    return toLen > 0 ? &to.Ip : nullptr;
}
} // namespace

int ParkedDatagrams::send(UdpSocket& socket, const uint8_t* data, size_t len, size_t segSize,
                          const sockaddr* to, socklen_t toLen)
{
    if (!empty()) {
        park(data, len, segSize, to, toLen);
        return -EAGAIN;
    }
    const ssize_t n = socket.sendSegments(data, len, segSize, to, toLen);
    if (n == ssize_t(len)) return 0;
    if (n < 0 && n != -EAGAIN) return int(n);
    const size_t taken = n > 0 ? size_t(n) : 0;
    park(data + taken, len - taken, segSize, to, toLen);
    return -EAGAIN;
}

int ParkedDatagrams::flush(UdpSocket& socket)
{
    while (!batches_.empty()) {
        Batch& b = batches_.front();
        const size_t left = b.data.size() - b.sent;
        const ssize_t n =
            socket.sendSegments(b.data.data() + b.sent, left, b.segSize, destination(b.to, b.toLen), b.toLen);
        if (n >= 0 && size_t(n) < left) {
            // The buffer filled midway; whole datagrams were taken.
            b.sent += size_t(n);
            bytes_ -= size_t(n);
            return -EAGAIN;
        }
        if (n == -EAGAIN) return -EAGAIN;
        bytes_ -= left;
        batches_.pop_front();
        if (n < 0) return int(n);
    }
    return 0;
}

void ParkedDatagrams::park(const uint8_t* data, size_t len, size_t segSize, const sockaddr* to,
                           socklen_t toLen)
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
        const bool sameTo =
            last.toLen == toLen && (toLen == 0 || std::memcmp(&last.to.Ip, to, last.toLen) == 0);
        // A batch takes more datagrams only while its last one is whole:
        // the socket splits it every segSize bytes.
        const bool lastWhole = (last.data.size() - last.sent) % last.segSize == 0;
        const bool fits = single ? len <= last.segSize : segSize == last.segSize;
        const size_t segments = last.segmentsLeft() + (len + last.segSize - 1) / last.segSize;
        if (sameTo && lastWhole && fits && segments <= kMaxBatchSegments &&
            last.data.size() + len <= kMaxBatchBytes) {
            last.data.insert(last.data.end(), data, data + len);
            return;
        }
    }
    Batch b;
    b.data.assign(data, data + len);
    b.segSize = single ? len : segSize;
    b.toLen = socklen_t(std::min<size_t>(toLen, sizeof(b.to)));
    if (b.toLen > 0) std::memcpy(&b.to.Ip, to, b.toLen);
    batches_.push_back(std::move(b));
}

} // namespace nalo::transport
