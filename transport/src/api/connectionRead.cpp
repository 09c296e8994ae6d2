// Connection: the read path (datagrams into ngtcp2, read errors) and the
// expiry timer.
#include "api/connection.h"

#include "api/listener.h"
#include "api/ngtcp2Path.h"
#include "api/statusMap.h"
#include "common/clock.h"
#include "common/limits.h"
#include "common/log.h"
#include "tls/session.h"

#include <algorithm>
#include <cerrno>

namespace nalo::transport {

// ---------------------------------------------------------------- reading

void Connection::onReadable(int fd)
{
    // Any of our paths' sockets: packets still on their way to an address we
    // moved away from are as good as those on the current path.
    UdpSocket* socket = sockets_.byFd(fd);
    if (!socket) return;
    auto guard = shared_from_this();
    static thread_local ReceiveBatch batch;
    for (int call = 0; call < kMaxReceiveCallsPerWakeup; ++call) {
        const int n = socket->receive(batch);
        if (n == -EAGAIN || n == -EWOULDBLOCK) break;
        if (n < 0) {
            // ICMP port unreachable on the current path's connected socket.
            if (n == -ECONNREFUSED && socket == socket_ && !isClosing())
                closeByTransport(QUIC_STATUS_UNREACHABLE);
            break;
        }
        for (int i = 0; i < n; ++i) {
            const ReceiveBatch::Read& r = batch[size_t(i)];
            // A GRO read holds several datagrams, segSize bytes apart.
            for (size_t off = 0; off < r.len; off += r.segSize)
                onDatagram(r.data + off, std::min(r.segSize, r.len - off), r.to, remote_, r.ecn);
        }
        if (size_t(n) < ReceiveBatch::capacity()) break; // the socket is empty
    }
    service();
}

QUIC_STATUS Connection::injectDatagram(const uint8_t* data, size_t len)
{
    QUIC_STATUS status = QUIC_STATUS_INVALID_STATE;
    worker->runSync([&] {
        if (isServer || !conn_ || state_ == State::Closed) return;
        auto guard = shared_from_this();
        onDatagram(data, len, local_, remote_, 0);
        service();
        status = QUIC_STATUS_SUCCESS;
    });
    return status;
}

void Connection::onDatagram(const uint8_t* data, size_t len, const QUIC_ADDR& to, const QUIC_ADDR& from,
                            uint8_t ecn)
{
    // Empty datagrams carry no QUIC packet; ngtcp2 must never see them.
    if (len == 0 || !conn_ || state_ == State::Closed) return;
    if (state_ == State::Closing) {
        // Answer the peer's stragglers with our close again, a bounded number of times.
        // Before the handshake the address is unproven: no answer larger
        // than the amplification bound allows for what just came.
        const bool withinBound = handshakeDone_ || closePacket_.size() <= kAmplificationFactor * len;
        if (!closePacket_.empty() && withinBound && closeResends_++ < kMaxCloseResends) {
            sendPacket(closePacket_.data(), closePacket_.size(), pathBetween(to, from));
        }
        return;
    }
    ++packetsRecv_;
    bytesRecv_ += len;
    lastHeardNs_ = nowNs();
    ngtcp2_path path = pathBetween(to, from);
    ngtcp2_pkt_info pi{};
    pi.ecn = ecn & NGTCP2_ECN_MASK;
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, nowNs());
    if (rv != 0) handleReadError(rv);
    if (isServer && conn_) notePeerAddress();
    sampleStats();
}

void Connection::sampleStats()
{
    if (!conn_) return;
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    maxRttUs_ = std::max<uint32_t>(maxRttUs_, uint32_t(cs.latest_rtt / 1000));
    if (cs.congestion_recovery_start_ts != lastRecoveryTs_ && cs.congestion_recovery_start_ts != UINT64_MAX) {
        lastRecoveryTs_ = cs.congestion_recovery_start_ts;
        ++lossEpisodes_;
    }
    if (cs.pto_count > lastPtoCount_) probeTimeouts_ += cs.pto_count - lastPtoCount_;
    lastPtoCount_ = cs.pto_count;
}

void Connection::handleReadError(int rv)
{
    NALO_TLOG(LogLevel::Debug, "read_pkt: %s", ngtcp2_strerror(rv));
    switch (rv) {
    case NGTCP2_ERR_DRAINING: {
        // The peer closed. We may send nothing more, and its stragglers
        // either hit a closed socket (client) or an unknown id the listener
        // drops, so the close ends at once, without a draining period.
        ngtcp2_connection_close_error peer;
        ngtcp2_conn_get_connection_close_error(conn_, &peer);
        closedRemotely = true;
        if (statelessReset_) {
            // No close code exists: the peer lost our connection's state
            // (msquic reports the end as aborted).
            closeSilently(CloseInfo::byPeerTransport(QUIC_STATUS_ABORTED, 0));
            return;
        }
        if (peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
            closeSilently(CloseInfo::byPeerApp(peer.error_code));
        else
            closeSilently(
                CloseInfo::byPeerTransport(statusFromTransportError(peer.error_code), peer.error_code));
        return;
    }
    case NGTCP2_ERR_CLOSING: return;
    case NGTCP2_ERR_DROP_CONN: closeByTransport(QUIC_STATUS_INTERNAL_ERROR); return;
    case NGTCP2_ERR_RETRY: {
        // The client's first flight arrived out of order (its ClientHello
        // does not start in what came first): before buffering it, the
        // client must prove its address with a Retry; this attempt ends
        // silently and the retried one starts afresh.
        const uint64_t budget = kAmplificationFactor * bytesRecv_;
        if (binding_ && budget > bytesSent_)
            binding_->sendRetry(clientVersion_, clientScid_, clientDcid_, local_, remote_,
                                size_t(budget - bytesSent_));
        closeByTransport(QUIC_STATUS_ABORTED);
        return;
    }
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION: {
        constexpr uint64_t kVersionNegotiationError = 0x11;
        closeSilently(CloseInfo::byTransport(QUIC_STATUS_VER_NEG_ERROR, kVersionNegotiationError));
        return;
    }
    default: break;
    }
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    if (rejected_) {
        // The app refused it in NEW_CONNECTION (or gave no configuration).
        constexpr uint64_t kConnectionRefused = 0x2;
        ngtcp2_connection_close_error_set_transport_error(&cc, kConnectionRefused, nullptr, 0);
        closeWithError(CloseInfo::byTransport(QUIC_STATUS_CONNECTION_REFUSED, kConnectionRefused), cc);
        return;
    }
    if (rv == NGTCP2_ERR_CRYPTO) {
        uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        if (!isServer && session_)
            alert = alertForFailedHandshake(alert, gnutls_session_get_verify_cert_status(session_));
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
        const uint64_t wire = 0x100u | alert; // QUIC's CRYPTO_ERROR range
        closeWithError(CloseInfo::byTransport(statusFromTransportError(wire), wire), cc);
        return;
    }
    closeOnLibError(rv, ngtcp2_err_is_fatal(rv) ? QUIC_STATUS_INTERNAL_ERROR : QUIC_STATUS_PROTOCOL_ERROR);
}

// ---------------------------------------------------------------- timers

uint64_t Connection::deadline() const
{
    if (state_ == State::Closing) return closeDeadline_;
    if (state_ == State::Closed) return 0; // finish at once
    if (!conn_) return kNever;
    return std::min({ngtcp2_conn_get_expiry(conn_), retireSocketsAt_, datagrams_.nextDeadline(),
                     disconnectDeadline(), sendExpiries_.nextDeadline()});
}

uint64_t Connection::disconnectDeadline() const
{
    // Before the handshake its own timeout applies; 0 turns detection off.
    if (!handshakeDone_ || inFlightSinceNs_ == 0 || settings_.disconnectTimeoutMs == 0) return kNever;
    return std::max(lastHeardNs_, inFlightSinceNs_) + uint64_t(settings_.disconnectTimeoutMs) * 1'000'000;
}

void Connection::noteInFlight()
{
    if (!conn_ || !isActive()) return;
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    if (cs.bytes_in_flight == 0)
        inFlightSinceNs_ = 0;
    else if (inFlightSinceNs_ == 0)
        inFlightSinceNs_ = nowNs();
}

void Connection::onDeadline(uint64_t now)
{
    auto guard = shared_from_this();
    if (state_ == State::Closing) {
        if (now >= closeDeadline_) state_ = State::Closed;
        service();
        return;
    }
    if (state_ == State::Closed || !conn_) {
        service();
        return;
    }
    if (now >= retireSocketsAt_) retireOldSockets();
    if (now >= disconnectDeadline()) {
        // Our packets went unanswered for the disconnect timeout: the peer is
        // gone (msquic reports this as a connection timeout).
        closeByTransport(QUIC_STATUS_CONNECTION_TIMEOUT);
        service();
        return;
    }
    datagrams_.expire(now, ngtcp2_conn_get_pto(conn_));
    int rv = ngtcp2_conn_handle_expiry(conn_, now);
    sampleStats();
    if (rv != 0) handleExpiryError(rv);
    service();
}

void Connection::handleExpiryError(int rv)
{
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        // The handshake runs on the same idle timer (reported as idle, as
        // msquic does); once connected, an idle close with data still
        // unacknowledged means the peer is gone.
        ngtcp2_conn_stat cs;
        ngtcp2_conn_get_conn_stat(conn_, &cs);
        const bool peerGone = handshakeDone_ && cs.bytes_in_flight > 0;
        closeByTransport(peerGone ? QUIC_STATUS_CONNECTION_TIMEOUT : QUIC_STATUS_CONNECTION_IDLE);
        return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        closeByTransport(QUIC_STATUS_CONNECTION_IDLE);
        return;
    }
    closeOnLibError(rv, QUIC_STATUS_INTERNAL_ERROR);
}

} // namespace nalo::transport
