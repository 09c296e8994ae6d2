// Connection: the worker side of its streams: opening them in ngtcp2 in
// start order, the send queue, aborts that ngtcp2 must hear of, and flow
// control credit.
#include "api/connection.h"

namespace nalo::transport {

bool Connection::canOpenStreams() const
{
    if (!conn_) return false;
    // Resuming with 0-RTT: the remembered limits let streams open early.
    return state_ == State::Connected || (state_ == State::Handshaking && earlyDataAttempted_);
}

void Connection::tryStartStreams()
{
    // Cleared before the loop, since a break below leaves streams waiting; extendMaxLocalStreams
    // sets it again once the peer allows more.
    startsPending_ = false;
    while (!waitingStarts_.empty() && canOpenStreams()) {
        auto s = waitingStarts_.front();
        // A stream that finished while it waited is dropped unopened and uses up no stream id.
        if (s->eventsDone()) {
            waitingStarts_.erase(waitingStarts_.begin());
            continue;
        }
        int64_t id = -1;
        int rv = s->unidirectional ? ngtcp2_conn_open_uni_stream(conn_, &id, s.get())
                                   : ngtcp2_conn_open_bidi_stream(conn_, &id, s.get());
        // With A, B and C waiting and room for one, A opens and B is blocked: without the fail
        // flag B and C stay queued, with it B fails and C is tried.
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
            if (!(s->startFlags() & QUIC_STREAM_START_FLAG_FAIL_BLOCKED)) break; // FIFO: later ones wait too
            waitingStarts_.erase(waitingStarts_.begin());
            failStartSoon(s, QUIC_STATUS_STREAM_LIMIT_REACHED);
            continue;
        }
        waitingStarts_.erase(waitingStarts_.begin());
        if (rv != 0) {
            failStartSoon(s, QUIC_STATUS_INTERNAL_ERROR);
            continue;
        }
        s->onOpened(id);
        // ngtcp2 holds only the raw pointer given above; this shared reference keeps the stream
        // alive while callbacks can still bring that pointer back.
        streams_[id] = s;
        // Aborts requested while it waited reach the wire now.
        if (s->isSendAborted()) ngtcp2_conn_shutdown_stream_write(conn_, id, 0);
        if (s->isReceiveAborted()) ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
        queueEvent([s, id](Connection&) {
            QUIC_STREAM_EVENT ev{};
            ev.Type = QUIC_STREAM_EVENT_START_COMPLETE;
            ev.START_COMPLETE.Status = QUIC_STATUS_SUCCESS;
            ev.START_COMPLETE.ID = uint64_t(id);
            s->indicate(ev);
        });
        enqueueSend(*s);
    }
}

void Connection::queueStart(const std::shared_ptr<Stream>& s)
{
    s->markWaiting();
    waitingStarts_.push_back(s);
    startsPending_ = true;
}

void Connection::failStartSoon(const std::shared_ptr<Stream>& s, QUIC_STATUS status)
{
    // The mark is set at once, but the app hears of it from the event queue rather than from
    // inside the caller's loop.
    s->markStartFailed();
    queueEvent([s, status](Connection&) { s->failStart(status); });
}

void Connection::enqueueSend(Stream& s)
{
    if (s.joinSendQueue()) sendQueue_.push(&s, s.priority());
}

void Connection::abortStreamSend(Stream& s, uint64_t code, bool notifyPeer)
{
    if (!s.abortSend()) return;
    if (notifyPeer && s.isInNgtcp2() && conn_) ngtcp2_conn_shutdown_stream_write(conn_, s.id(), code);
    needFlush_ = true;
}

void Connection::abortStreamReceive(Stream& s, uint64_t code, bool notifyPeer)
{
    uint64_t dropped = 0;
    if (!s.abortReceive(dropped)) return;
    // Bytes nobody will read still count against the connection window, so they are given back
    // there; the stream's own window gets nothing, as it needs no more data.
    if (conn_ && dropped) ngtcp2_conn_extend_max_offset(conn_, dropped);
    if (notifyPeer && s.isInNgtcp2() && conn_ && !s.hasFinReceived())
        ngtcp2_conn_shutdown_stream_read(conn_, s.id(), code);
    needFlush_ = true;
}

void Connection::returnCredit(Stream& s, uint64_t bytes)
{
    if (!bytes || !conn_) return;
    if (s.isInNgtcp2()) {
        // The stream's window grows here, not in ngtcp2 (receiveWindow.h);
        // the connection's grows in ngtcp2, whose MAX_DATA is recorded.
        ReceiveWindow& w = s.receiveWindow();
        if (!w.isSet()) w.reset(settings_.streamRecvWindow, kMaxStreamRecvWindow);
        ngtcp2_conn_stat stat{};
        ngtcp2_conn_get_conn_stat(conn_, &stat);
        ngtcp2_conn_extend_max_stream_offset(conn_, s.id(), w.onConsumed(bytes, nowNs(), stat.smoothed_rtt));
    }
    ngtcp2_conn_extend_max_offset(conn_, bytes);
    needFlush_ = true;
}

} // namespace nalo::transport
