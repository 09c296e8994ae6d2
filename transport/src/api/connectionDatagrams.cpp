// Connection: DATAGRAM frames (RFC 9221). DatagramSend copies the bytes and
// queues them (DatagramSender keeps each send's state); the write loop puts
// them first in a packet; ngtcp2's receive, acknowledgement and loss
// callbacks become DATAGRAM_RECEIVED and DATAGRAM_SEND_STATE_CHANGED; the
// peer's transport parameters and the path's packet size decide
// DATAGRAM_STATE_CHANGED.
#include "api/connection.h"

#include "common/clock.h"
#include "common/limits.h"

#include <algorithm>
#include <cstring>

namespace nalo::transport {

QUIC_STATUS Connection::datagramSend(const QUIC_BUFFER* bufs, uint32_t count, QUIC_SEND_FLAGS flags,
                                     void* ctx)
{
    if (count > 0 && bufs == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (bufs[i].Buffer == nullptr && bufs[i].Length > 0) return QUIC_STATUS_INVALID_PARAMETER;
        total += bufs[i].Length;
    }
    if (appClosed || shutdownBegun || !datagramSendEnabled_) return QUIC_STATUS_INVALID_STATE;
    if (total > datagramMaxSendLength_) return QUIC_STATUS_INVALID_PARAMETER;
    std::vector<uint8_t> bytes;
    try {
        bytes.reserve(size_t(total));
        for (uint32_t i = 0; i < count; ++i)
            bytes.insert(bytes.end(), bufs[i].Buffer, bufs[i].Buffer + bufs[i].Length);
    } catch (const std::bad_alloc&) {
        return QUIC_STATUS_OUT_OF_MEMORY;
    }
    if (!datagrams_.accept(std::move(bytes), ctx, flags & QUIC_SEND_FLAG_DGRAM_PRIORITY, nowNs()))
        return QUIC_STATUS_INVALID_STATE;
    post([](Connection& c) { c.datagrams_.takeIncoming(); });
    return QUIC_STATUS_PENDING;
}

bool Connection::receivesDatagrams() const
{
    return datagramReceiveParam_ >= 0 ? datagramReceiveParam_ != 0 : settings_.datagramReceiveEnabled;
}

QUIC_STATUS Connection::setDatagramReceiveEnabled(uint32_t len, const void* buf)
{
    if (buf == nullptr || len != sizeof(BOOLEAN)) return QUIC_STATUS_INVALID_PARAMETER;
    // What we announce is fixed once our transport parameters are out: the
    // client's start, the server's choice of configuration.
    if (isServer ? transportParamsFixed_ : startCalled.load()) return QUIC_STATUS_INVALID_STATE;
    datagramReceiveParam_ = *static_cast<const BOOLEAN*>(buf) ? 1 : 0;
    return QUIC_STATUS_SUCCESS;
}

size_t Connection::datagramPayloadLimit() const
{
    if (!conn_) return 0;
    const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_);
    if (!peer || peer->max_datagram_frame_size == 0) return 0;
    const size_t packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    const size_t overhead = kDatagramPacketOverhead + ngtcp2_conn_get_dcid(conn_)->datalen;
    if (packet <= overhead) return 0;
    // The peer's limit counts the whole frame: its type and length too.
    const uint64_t peerPayload = peer->max_datagram_frame_size > 3 ? peer->max_datagram_frame_size - 3 : 0;
    return size_t(std::min<uint64_t>({packet - overhead, peerPayload, UINT16_MAX}));
}

void Connection::updateDatagramState()
{
    if (!conn_ || !handshakeDone_ || isClosing()) return;
    const size_t limit = datagramPayloadLimit();
    const bool enabled = limit > 0;
    if (datagramStateKnown_ && enabled == datagramSendEnabled_ && limit == datagramMaxSendLength_) return;
    datagramStateKnown_ = true;
    datagramSendEnabled_ = enabled;
    datagramMaxSendLength_ = uint16_t(limit);
    if (!enabled) {
        // No event: a peer without datagrams leaves a connection's events
        // as they were before datagrams existed; the parameter tells.
        datagrams_.cancelQueued();
        return;
    }
    datagrams_.cancelLongerThan(limit);
    queueEvent([limit](Connection& c) {
        QUIC_CONNECTION_EVENT ev{};
        ev.Type = QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED;
        ev.DATAGRAM_STATE_CHANGED.SendEnabled = TRUE;
        ev.DATAGRAM_STATE_CHANGED.MaxSendLength = uint16_t(limit);
        c.indicate(ev);
    });
}

bool Connection::writeDatagrams(uint8_t* out, ngtcp2_path& path, ngtcp2_pkt_info& pi, uint64_t ts,
                                ngtcp2_ssize* nwrite)
{
    // Before the handshake completes the peer's limits are unknown (and
    // 0-RTT datagrams are not offered): they wait, within their age.
    if (!handshakeDone_ || !datagramSendEnabled_) return false;
    datagrams_.expire(ts, ngtcp2_conn_get_pto(conn_)); // none leaves older than its limit
    while (const QueuedDatagram* d = datagrams_.next()) {
        if (d->bytes.size() > datagramMaxSendLength_) {
            datagrams_.cancelNext(); // taken while the path still allowed it
            continue;
        }
        ngtcp2_vec vec{const_cast<uint8_t*>(d->bytes.data()), d->bytes.size()};
        int accepted = 0;
        const ngtcp2_ssize n =
            ngtcp2_conn_writev_datagram(conn_, &path, &pi, out, kTxUdpPayload, &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_MORE, d->id, &vec, 1, ts);
        if (accepted) datagrams_.markNextSent(ts, ngtcp2_conn_get_pto(conn_));
        if (n == NGTCP2_ERR_WRITE_MORE) continue; // room left for the next one
        if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
            // The peer takes no datagrams, or none this long: this one can
            // never leave. ngtcp2 checks both before it touches the packet.
            datagrams_.cancelNext();
            continue;
        }
        if (n < 0) closeOnLibError(int(n), QUIC_STATUS_INTERNAL_ERROR);
        *nwrite = n < 0 ? -1 : n;
        return true;
    }
    return false;
}

int Connection::recvDatagram(uint32_t flags, const uint8_t* data, size_t len)
{
    std::vector<uint8_t> bytes(data, data + len);
    const bool early = flags & NGTCP2_DATAGRAM_FLAG_EARLY;
    queueEvent([bytes = std::move(bytes), early](Connection& c) {
        QUIC_BUFFER buffer{uint32_t(bytes.size()), const_cast<uint8_t*>(bytes.data())};
        QUIC_CONNECTION_EVENT ev{};
        ev.Type = QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED;
        ev.DATAGRAM_RECEIVED.Buffer = &buffer;
        ev.DATAGRAM_RECEIVED.Flags = early ? QUIC_RECEIVE_FLAG_0_RTT : QUIC_RECEIVE_FLAG_NONE;
        c.indicate(ev);
    });
    return 0;
}

int Connection::ackDatagram(uint64_t id)
{
    datagrams_.onAcked(id);
    return 0;
}

int Connection::lostDatagram(uint64_t id)
{
    // ngtcp2's loss may be spurious: the acknowledgement can still come.
    datagrams_.onLost(id, nowNs(), ngtcp2_conn_get_pto(conn_));
    return 0;
}

void Connection::deliverDatagramNotices()
{
    // One at a time: a callback that closes the connection delivers the
    // rest from inside its close, before SHUTDOWN_COMPLETE.
    DatagramNotice n{};
    while (!dead_ && datagrams_.popNotice(n)) {
        QUIC_CONNECTION_EVENT ev{};
        ev.Type = QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED;
        ev.DATAGRAM_SEND_STATE_CHANGED.ClientContext = n.clientContext;
        ev.DATAGRAM_SEND_STATE_CHANGED.State = n.state;
        indicate(ev);
    }
}

void Connection::endDatagrams()
{
    datagramSendEnabled_ = false;
    datagrams_.endAll();
    deliverDatagramNotices();
}

} // namespace nalo::transport
