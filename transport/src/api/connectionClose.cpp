// Connection: closing. A close begins once (recording why, telling the app
// and, unless silent, the peer), may spend a closing period answering
// stragglers, and finishes by ending every stream, releasing ngtcp2 and
// delivering SHUTDOWN_COMPLETE.
#include "api/connection.h"

#include "api/listener.h"
#include "api/registration.h"
#include "common/clock.h"
#include "common/limits.h"
#include "common/log.h"

#include <algorithm>

namespace nalo::transport {

// Passes no CONNECTION_CLOSE, so beginClose writes no packet, closePacket_ stays empty and the
// state goes straight to Closed without a closing period.
void Connection::closeSilently(const CloseInfo& info)
{
    beginClose(info, nullptr);
}

void Connection::closeWithError(const CloseInfo& info, const ngtcp2_connection_close_error& cc)
{
    beginClose(info, &cc);
}

// ngtcp2 maps its library error to the wire code, for example NGTCP2_ERR_FLOW_CONTROL to 0x3. cc
// must be filled before CloseInfo is built, because the app is told the same code that the peer
// receives.
void Connection::closeOnLibError(int liberr, QUIC_STATUS status)
{
    NALO_TLOG(LogLevel::Error, "%s connection closed on ngtcp2 error %d (%s)", isServer ? "server" : "client",
              liberr, ngtcp2_strerror(liberr));
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
    closeWithError(CloseInfo::byTransport(status, cc.error_code), cc);
}

// The first close wins: a later call returns before it can overwrite close_, which the stream
// teardown and SHUTDOWN_COMPLETE read afterwards. The state changes only at the end, since
// isActive must still hold when the close packet is written.
void Connection::beginClose(const CloseInfo& info, const ngtcp2_connection_close_error* cc)
{
    if (isClosing()) return;
    shutdownBegun = true;
    close_ = info;
    // The app learns why, unless it asked for the close itself.
    if (!info.isByApp()) queueShutdownInitiated(info);
    if (conn_ && isActive() && cc) {
        std::vector<uint8_t> pkt(kTxUdpPayload);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize n =
            ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, pkt.data(), pkt.size(), cc, nowNs());
        // On zero or an error closePacket_ stays empty, and the close below skips the closing
        // period.
        if (n > 0) {
            pkt.resize(size_t(n));
            closePacket_ = std::move(pkt);
            sendPacket(closePacket_.data(), closePacket_.size(), ps.path, uint8_t(pi.ecn & NGTCP2_ECN_MASK));
        }
    }
    // Only a confirmed connection gets a closing period; before that the
    // close packet is all the peer will get from us.
    if (conn_ && !closePacket_.empty() && ngtcp2_conn_is_in_closing_period(conn_)) {
        state_ = State::Closing;
        uint64_t period = std::min(kClosePtoMultiplier * ngtcp2_conn_get_pto(conn_), kMaxClosePeriodNs);
        closeDeadline_ = nowNs() + period;
    } else {
        // Closed does not mean finished: streams and ngtcp2 still exist until finishClose runs,
        // which is why that method tests dead_ and not state_.
        state_ = State::Closed;
    }
}

void Connection::queueShutdownInitiated(const CloseInfo& info)
{
    // Captures info by value because the event is delivered later, when the caller's CloseInfo may
    // be gone.
    queueEvent([info](Connection& c) {
        QUIC_CONNECTION_EVENT ev{};
        if (info.initiator == CloseInfo::Initiator::Peer) {
            ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER;
            ev.SHUTDOWN_INITIATED_BY_PEER.ErrorCode = info.errorCode;
        } else {
            ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT;
            ev.SHUTDOWN_INITIATED_BY_TRANSPORT.Status = info.status;
            ev.SHUTDOWN_INITIATED_BY_TRANSPORT.ErrorCode = info.errorCode;
        }
        c.indicate(ev);
    });
}

void Connection::tearDownStreams(bool appCloseInProgress)
{
    if (streamsTornDown_) return;
    // Set before any stream is ended, so a nested call made from a callback does not start a
    // second teardown.
    streamsTornDown_ = true;
    std::vector<std::shared_ptr<Stream>> all;
    // Works on a copy that shares ownership: ending a stream may change streams_, which would
    // break iteration over the map itself.
    for (auto& kv : streams_) all.push_back(kv.second);
    for (auto& s : all) s->endWithConnection(close_, appCloseInProgress);
    auto waiting = std::move(waitingStarts_);
    waitingStarts_.clear();
    for (auto& s : waiting) s->failStart(QUIC_STATUS_ABORTED);
    endDatagrams();
}

void Connection::finishClose(bool appCloseInProgress)
{
    if (dead_) return;
    // Keeps the object alive to the end of this method even if the app drops its reference in a
    // callback and workerRef_ is given up below.
    auto guard = shared_from_this();
    tearDownStreams(appCloseInProgress);
    releaseNgtcp2();
    // Streams can outlive the table through other references, so each must let go of the ngtcp2
    // connection just deleted.
    for (auto& kv : streams_) kv.second->forgetNgtcp2();
    streams_.clear();
    events_.clear();
    state_ = State::Closed;
    dead_ = true;
    // A server connection the app never accepted ends without an event.
    if (!isServer || appOwned_) {
        QUIC_CONNECTION_EVENT ev{};
        ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
        ev.SHUTDOWN_COMPLETE.HandshakeCompleted = handshakeDone_;
        ev.SHUTDOWN_COMPLETE.PeerAcknowledgedShutdown = close_.remotely;
        ev.SHUTDOWN_COMPLETE.AppCloseInProgress = appCloseInProgress;
        indicate(ev);
    }
    // Cleared only after SHUTDOWN_COMPLETE, which is the last event the app's handler gets.
    handler = nullptr;
    registration->untrackConnection(this);
    if (workerRef_) worker->deferRelease(std::move(workerRef_));
    workerRef_.reset();
}

void Connection::releaseNgtcp2()
{
    worker->removeTimed(this);
    if (binding_) {
        // The ids are unrouted while binding_ is still held, so no further datagram is routed to
        // this connection by them.
        for (auto& k : boundCids_) binding_->removeCid(k);
        boundCids_.clear();
    }
    sendQueue_.clear();
    sendExpiries_.clear();
    if (conn_) {
        ngtcp2_conn_del(conn_);
        conn_ = nullptr;
    }
    if (qlog_) {
        qlog_->finish(); // whatever ngtcp2 wrote, even without its final call
    }
    if (session_) {
        gnutls_deinit(session_);
        session_ = nullptr;
    }
    if (socket_) dropParkedOf(parkedSocket_);
    socket_ = validatedSocket_ = nullptr;
    sockets_.closeAll();
    if (binding_) worker->deferRelease(std::move(binding_));
    binding_.reset();
}

} // namespace nalo::transport
