// Connection: the write path. Each round gathers the unsent data of the
// stream the scheduler puts first, lets ngtcp2 write a packet, books what it
// took (rotating the stream), and sends the packet.
#include "api/connection.h"

#include "api/listener.h"
#include "common/clock.h"
#include "common/limits.h"

#include <algorithm>
#include <cerrno>

namespace nalo::transport {

void Connection::writeLoop()
{
    if (!conn_ || !isActive()) return;
    static thread_local std::vector<uint8_t> buf(kMaxUdpPayload);
    const uint64_t ts = nowNs();
    const size_t quantum = std::max<size_t>(ngtcp2_conn_get_send_quantum(conn_), kTxUdpPayload);
    size_t sentBytes = 0;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_vec vecs[kMaxWriteVecs];

    for (;;) {
        StreamChunk chunk;
        Stream* s = gatherStreamData(vecs, chunk);
        const uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (chunk.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
        ngtcp2_ssize taken = -1;
        const ngtcp2_ssize nwrite =
            ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), kTxUdpPayload, &taken, flags,
                                      s ? s->id() : -1, vecs, chunk.vecCount, ts);
        if (nwrite == NGTCP2_ERR_WRITE_MORE) {
            // The packet has room left: the next stream fills the rest.
            accountStreamData(s, taken, chunk.fin);
            continue;
        }
        if (nwrite < 0) {
            if (!handleWriteError(nwrite, s)) return;
            continue;
        }
        accountStreamData(s, taken, chunk.fin);
        if (nwrite == 0) break;
        sendPacket(buf.data(), size_t(nwrite), ps.path);
        if (!conn_) return;
        sentBytes += size_t(nwrite);
        if (sentBytes >= quantum) break;
    }
    // Pacing starts once the handshake is done: before the first RTT sample
    // ngtcp2 paces at the 333 ms initial RTT, which held the client's
    // Finished back by ~17 ms on loopback. The handshake is a few packets.
    if (handshakeDone_) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

Stream* Connection::gatherStreamData(ngtcp2_vec* vecs, StreamChunk& chunk)
{
    Stream* s = nullptr;
    while (!sendQueue_.empty()) {
        Stream* front = sendQueue_.front();
        if (front->isSendable()) {
            s = front;
            break;
        }
        front->leaveSendQueue();
        sendQueue_.popFront();
    }
    if (!s) return nullptr;
    chunk = s->gatherUnsent(vecs, kMaxWriteVecs, ngtcp2_conn_get_max_data_left(conn_) > 0);
    // Only data and no connection credit: the stream stays queued until
    // MAX_DATA arrives; this round only flushes control frames.
    if (!chunk.hasWork) {
        chunk = StreamChunk{};
        return nullptr;
    }
    return s;
}

void Connection::accountStreamData(Stream* s, ngtcp2_ssize taken, bool fin)
{
    if (!s || taken < 0) return;
    s->accountSent(uint64_t(taken), fin);
    streamBytesSent_ += uint64_t(taken);
    // Every packet a stream fed sends it to the back of its priority: a
    // stream that always has data cannot hold the front.
    sendQueue_.popFront();
    if (s->hasUnsent())
        sendQueue_.push(s, s->priority());
    else
        s->leaveSendQueue();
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

bool Connection::sendPacket(const uint8_t* data, size_t len, const ngtcp2_path& path)
{
    int err;
    if (socket_)
        err = socket_->send(data, len, nullptr, 0);
    else if (binding_)
        err = binding_->socket().send(data, len, path.remote.addr, path.remote.addrlen);
    else
        return false;
    if (err == 0) {
        ++packetsSent_;
        bytesSent_ += len;
        return true;
    }
    if (err == -ECONNREFUSED && socket_ && !isClosing()) closeByTransport(QUIC_STATUS_UNREACHABLE);
    // EAGAIN: the packet is lost to us; QUIC's loss recovery resends its data.
    return false;
}

} // namespace nalo::transport
