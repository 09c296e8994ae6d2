// Datagrams a full socket buffer refused, kept in the order they were
// written until the socket drains. While any are parked, later datagrams
// queue behind them (whatever their size or destination), so the peer sees
// them in write order and none is lost to a full buffer.
#pragma once

#include "udp/udpSocket.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace nalo::transport {

class ParkedDatagrams {
public:
    bool empty() const { return batches_.empty(); }
    size_t bytes() const { return bytes_; }
    // Datagrams dropped because the parked bytes reached kMaxParkedBytes.
    uint64_t overflowDrops() const { return overflowDrops_; }

    // Sends back-to-back datagrams of one envelope (segSize bytes each but
    // the last): straight to the socket when nothing is parked, behind the
    // parked ones otherwise; parked ones keep their envelope. Returns 0 when
    // all of them left, -EAGAIN when (some) were parked (wait for EPOLLOUT,
    // then flush), or another -errno when the socket failed: those
    // datagrams are dropped and loss recovery resends their data.
    int send(UdpSocket& socket, const uint8_t* data, size_t len, size_t segSize, const Envelope& env);
    // Sends the parked datagrams, oldest first. Returns 0 when none are
    // left, -EAGAIN when the socket filled again, or the first other -errno
    // (the batch it failed on is dropped; the rest stay parked).
    int flush(UdpSocket& socket);

private:
    struct Batch {
        std::vector<uint8_t> data;
        size_t sent = 0; // bytes already taken by the socket
        size_t segSize = 0;
        QUIC_ADDR to{};
        socklen_t toLen = 0;
        QUIC_ADDR from{};
        bool hasFrom = false;
        uint8_t ecn = 0;
        size_t segmentsLeft() const { return (data.size() - sent + segSize - 1) / segSize; }
        Envelope envelope() const;
        bool sameEnvelope(const Envelope& env) const;
    };
    void park(const uint8_t* data, size_t len, size_t segSize, const Envelope& env);

    std::deque<Batch> batches_;
    size_t bytes_ = 0;
    uint64_t overflowDrops_ = 0;
};

} // namespace nalo::transport
