// Connection: the write path. Each round writes a packet (gathering the
// unsent data of the stream the scheduler puts first, letting ngtcp2 write,
// booking what it took and rotating the stream) and adds it to a batch of
// one path that the socket sends in one call; a full socket buffer parks
// the rest.
#include "api/connection.h"

#include "api/listener.h"
#include "api/ngtcp2Path.h"
#include "api/packetBatch.h"
#include "common/clock.h"
#include "common/limits.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nalo::transport {

void Connection::writeLoop()
{
    if (!conn_ || !isActive()) return;
    // A full socket buffer holds the loop until it drains (onWritable).
    if (!flushParked()) return;
    static thread_local std::vector<uint8_t> buffer(kMaxBatchBytes);
    PacketBatch batch(buffer);
    const uint64_t ts = nowNs();
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    const size_t quantum = sendQuantum(stat);
    openShortQueueRoom(stat, ts);
    size_t sentBytes = 0;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    while (sentBytes < quantum) {
        const ngtcp2_ssize n = writePacket(batch.tail(), ps.path, pi, ts);
        if (n < 0) return;
        if (n == 0) break;
        if (!addToBatch(batch, ps.path, uint8_t(pi.ecn & NGTCP2_ECN_MASK), size_t(n))) return;
        sentBytes += size_t(n);
        heldRoom_ -= std::min<uint64_t>(heldRoom_, uint64_t(n));
    }
    if (!flushBatch(batch)) return;
    // Pacing starts once the handshake is done: before the first RTT sample
    // ngtcp2 paces at the 333 ms initial RTT, which held the client's
    // Finished back by ~17 ms on loopback. The handshake is a few packets.
    if (handshakeDone_) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

size_t Connection::sendQuantum(const ngtcp2_conn_stat& stat) const
{
    size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
    if (handshakeDone_) {
        // ngtcp2 paces the time between rounds, not the packets of a round:
        // a round is one burst at line rate, so it carries only what the
        // pacing rate (CUBIC's: 1.25 cwnd per smoothed RTT, as ngtcp2 uses
        // it) sends in kPacingBurstNs.
        double bytesPerNs = stat.pacing_rate;
        if (bytesPerNs <= 0 && stat.smoothed_rtt > 0)
            bytesPerNs = double(stat.cwnd) / double(stat.smoothed_rtt) * 1.25;
        // ngtcp2 0.12's BBR keeps its startup rate (2.89 initial windows per
        // millisecond) for as long as its samples are app-limited, and they
        // are whenever a round ends with a packet without stream data: a
        // sender held by the short queue, or an echo waiting for its input.
        // A burst then never carries more than a multiple of what the path
        // delivers.
        if (stat.delivery_rate_sec > 0)
            bytesPerNs =
                std::min(bytesPerNs, kMaxBurstRateOverDelivery * double(stat.delivery_rate_sec) / 1e9);
        if (bytesPerNs > 0) {
            const double paced = bytesPerNs * double(kPacingBurstNs);
            const size_t burst = std::max(kMinPacingBurstPackets * kTxUdpPayload,
                                          paced < double(quantum) ? size_t(paced) : quantum);
            quantum = std::min(quantum, burst);
        }
    }
    return std::max(quantum, kTxUdpPayload);
}

void Connection::openShortQueueRoom(const ngtcp2_conn_stat& stat, uint64_t ts)
{
    if (!settings_.shortQueue || !handshakeDone_) {
        heldRoom_ = UINT64_MAX;
        return;
    }
    inflightCap_.update(bytesSent_ > stat.bytes_in_flight ? bytesSent_ - stat.bytes_in_flight : 0,
                        stat.latest_rtt, ts);
    const uint64_t limit = inflightCap_.limit();
    heldRoom_ = limit == UINT64_MAX            ? UINT64_MAX
                : limit > stat.bytes_in_flight ? limit - stat.bytes_in_flight
                                               : 0;
}

ngtcp2_ssize Connection::writePacket(uint8_t* out, ngtcp2_path& path, ngtcp2_pkt_info& pi, uint64_t ts)
{
    ngtcp2_vec vecs[kMaxWriteVecs];
    for (;;) {
        ngtcp2_ssize packetLen = 0;
        if (writeDatagrams(out, path, pi, ts, &packetLen)) return packetLen;
        StreamChunk chunk;
        Stream* s = gatherStreamData(vecs, chunk);
        const uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (chunk.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
        ngtcp2_ssize taken = -1;
        const ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(
            conn_, &path, &pi, out, kTxUdpPayload, &taken, flags, s ? s->id() : -1, vecs, chunk.vecCount, ts);
        if (nwrite == NGTCP2_ERR_WRITE_MORE) {
            // The packet has room left: the next stream fills the rest.
            accountStreamData(s, taken, chunk.fin);
            continue;
        }
        if (nwrite < 0) {
            if (!handleWriteError(nwrite, s)) return -1;
            continue;
        }
        accountStreamData(s, taken, chunk.fin);
        return nwrite;
    }
}

bool Connection::addToBatch(PacketBatch& batch, const ngtcp2_path& path, uint8_t ecn, size_t n)
{
    if (!batch.joins(path, ecn, n)) {
        // Another path or mark, or longer than the run's packets: the run
        // leaves first, and the packet starts the next one.
        const size_t at = batch.length();
        if (!flushBatch(batch)) return false;
        batch.moveTailToFront(at, n);
    }
    batch.add(path, ecn, n);
    return !batch.complete() || flushBatch(batch);
}

bool Connection::flushBatch(PacketBatch& batch)
{
    if (batch.empty()) return true;
    const bool sent =
        sendBatch(batch.data(), batch.length(), batch.segmentSize(), batch.from(), batch.to(), batch.ecn());
    batch.clear();
    return sent && conn_ != nullptr;
}

Stream* Connection::gatherStreamData(ngtcp2_vec* vecs, StreamChunk& chunk)
{
    // A client before the handshake completes writes 0-RTT.
    const bool earlyOnly = !isServer && !handshakeDone_;
    const bool mayCarryData = ngtcp2_conn_get_max_data_left(conn_) > 0;
    while (!sendQueue_.empty()) {
        Stream* s = sendQueue_.front();
        // The short queue is full: streams at or below the default priority
        // wait for ACKs (which run this loop again); everything after the
        // front is of the same or a lower priority.
        if (heldRoom_ == 0 && s->priority() <= kDefaultStreamPriority) return nullptr;
        if (!s->isSendable()) {
            s->leaveSendQueue();
            sendQueue_.popFront();
            continue;
        }
        chunk = s->gatherUnsent(vecs, kMaxWriteVecs, mayCarryData, earlyOnly);
        if (chunk.hasWork) return s;
        if (chunk.held) {
            // Its next send waits for the handshake, which queues it again.
            chunk = StreamChunk{};
            s->leaveSendQueue();
            sendQueue_.popFront();
            continue;
        }
        // Only data and no connection credit: the stream stays queued until
        // MAX_DATA arrives; this round only flushes control frames.
        chunk = StreamChunk{};
        return nullptr;
    }
    return nullptr;
}

void Connection::accountStreamData(Stream* s, ngtcp2_ssize taken, bool fin)
{
    if (!s || taken < 0) return;
    s->accountSent(uint64_t(taken), fin);
    streamBytesSent_ += uint64_t(taken);
    if (s->hasUnsent()) {
        sendQueue_.rotateFront(s->priority());
    } else {
        sendQueue_.popFront();
        s->leaveSendQueue();
    }
}

bool Connection::handleWriteError(ngtcp2_ssize rv, Stream* s)
{
    if (rv == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        s->markSendBlocked(); // back in the queue when MAX_STREAM_DATA arrives
        sendQueue_.popFront();
        return true;
    }
    if ((rv == NGTCP2_ERR_STREAM_SHUT_WR || rv == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
        s->leaveSendQueue();
        sendQueue_.popFront();
        if (!s->isSendAborted()) {
            // We did not reset it: the peer sent STOP_SENDING.
            s->onPeerStopSending(0);
            needFlush_ = true;
        }
        return true;
    }
    closeOnLibError(int(rv), QUIC_STATUS_INTERNAL_ERROR);
    return false;
}

bool Connection::sendPacket(const uint8_t* data, size_t len, const ngtcp2_path& path, uint8_t ecn)
{
    // Behind parked datagrams it queues too, so it never overtakes them.
    return sendBatch(data, len, len, path.local, path.remote, ecn);
}

UdpSocket* Connection::sendSocket(const ngtcp2_addr& from) const
{
    // A client sends from the socket of the path's local end.
    if (socket_) return from.addrlen ? sockets_.byLocal(from.addr) : socket_;
    if (binding_) return &binding_->socket();
    return nullptr;
}

bool Connection::sendBatch(const uint8_t* data, size_t len, size_t segSize, const ngtcp2_addr& from,
                           const ngtcp2_addr& to, uint8_t ecn)
{
    UdpSocket* socket = sendSocket(from);
    // The socket of a path we left is already closed: the datagrams count
    // as lost, and loss recovery resends their data on the current path.
    if (!socket) return socket_ != nullptr;
    packetsSent_ += (len + segSize - 1) / segSize;
    bytesSent_ += len;
    // A connected client socket takes no destination; the listener's socket
    // names our address when it is bound to a wildcard one.
    Envelope env;
    if (!socket_) {
        env.to = to.addr;
        env.toLen = socklen_t(to.addrlen);
        env.from = from.addrlen ? from.addr : nullptr;
    }
    env.ecn = ecn;
    if (socket_ && !parked_.empty() && socket != parkedSocket_) {
        // Parked datagrams all wait for one socket; a batch for another of
        // a client's paths (a move while a buffer was full, rare) goes
        // straight out, and what that socket refuses is lost.
        const ssize_t n = socket->sendSegments(data, len, segSize, env);
        if (n < 0 && n != -EAGAIN) onSendError(int(n), socket);
        return true;
    }
    const int err = parked_.send(*socket, data, len, segSize, env);
    if (!parked_.empty()) parkedSocket_ = socket;
    if (err == 0) return true;
    if (err != -EAGAIN) {
        onSendError(err, socket);
        return false;
    }
    // Parked: the socket tells us when it has room.
    waitWritable();
    return false;
}

bool Connection::flushParked()
{
    UdpSocket* socket = socket_ ? parkedSocket_ : sendSocket(ngtcp2_addr{});
    if (parked_.empty() || !socket) return true;
    const int err = parked_.flush(*socket);
    if (err == 0) return true;
    if (err == -EAGAIN) {
        waitWritable();
        return false;
    }
    onSendError(err, socket);
    // The failed batch is gone; the others are still parked.
    if (!parked_.empty()) waitWritable();
    return parked_.empty();
}

void Connection::onSendError(int err, const UdpSocket* socket)
{
    // A refused port on the current path's socket: the server is gone.
    if (err == -ECONNREFUSED && socket_ && socket == socket_ && !isClosing())
        closeByTransport(QUIC_STATUS_UNREACHABLE);
}

void Connection::dropParkedOf(const UdpSocket* socket)
{
    if (parked_.empty() || socket != parkedSocket_) return;
    // Its socket is closing: the parked datagrams are lost (loss recovery
    // resends their data), and the writable watch ended with the socket.
    parked_ = ParkedDatagrams();
    parkedSocket_ = nullptr;
    waitingWritable_ = false;
}

void Connection::waitWritable()
{
    if (waitingWritable_) return; // asked once until the socket answers
    waitingWritable_ = true;
    if (socket_)
        worker->watchWritable((parkedSocket_ ? parkedSocket_ : socket_)->fd(), true);
    else if (binding_)
        binding_->waitWritable(shared_from_this());
}

void Connection::onWritable(int)
{
    auto guard = shared_from_this();
    waitingWritable_ = false;
    if (flushParked()) service();
}

} // namespace nalo::transport
