// Connection: ngtcp2's stream callbacks (worker thread, inside ngtcp2 calls;
// they only record state in the Stream and queue events).
#include "api/connection.h"

namespace nalo::transport {

int Connection::recvStreamData(uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data, size_t len,
                               Stream* s)
{
    if (!s) {
        auto it = streams_.find(id);
        if (it == streams_.end()) return 0;
        s = it->second.get();
    }
    const bool early = flags & NGTCP2_STREAM_DATA_FLAG_EARLY;
    if (!s->bufferReceived(data, len, offset, flags & NGTCP2_STREAM_DATA_FLAG_FIN, early)) {
        // Nobody will read it: hand the credit straight back.
        ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
        ngtcp2_conn_extend_max_offset(conn_, len);
        return 0;
    }
    streamBytesRecv_ += len;
    return 0;
}

int Connection::ackedStreamDataOffset(int64_t, uint64_t offset, uint64_t len, Stream* s)
{
    if (s) s->onAcked(offset, len);
    return 0;
}

int Connection::streamOpen(int64_t id)
{
    if (ngtcp2_conn_is_local_stream(conn_, id)) return 0;
    auto s = std::make_shared<Stream>(shared_from_this(), !ngtcp2_is_bidi_stream(id), true, nullptr, nullptr);
    s->onPeerOpened(id);
    ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
    streams_[id] = s;
    // Before the handshake completes a server can only have read the
    // client's 0-RTT packets (ngtcp2 holds 1-RTT ones back until then).
    const bool early = isServer && !handshakeDone_;
    // Only a resumed session carries early data; the app hears of the
    // resumption first, as it would from a handshake that completed.
    if (early && gnutls_session_is_resumed(session_)) queueResumedOnce();
    queueEvent([s, early](Connection& c) {
        if (!c.isActive()) return;
        s->appRef = s;
        QUIC_CONNECTION_EVENT ev{};
        ev.Type = QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED;
        ev.PEER_STREAM_STARTED.Stream = toHandle(s.get());
        ev.PEER_STREAM_STARTED.Flags = QUIC_STREAM_OPEN_FLAGS(
            (s->unidirectional ? QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL : QUIC_STREAM_OPEN_FLAG_NONE) |
            (early ? QUIC_STREAM_OPEN_FLAG_0_RTT : QUIC_STREAM_OPEN_FLAG_NONE));
        QUIC_STATUS st = c.indicate(ev);
        if (s->isClosedByApp()) return;
        if (QUIC_FAILED(st) || s->handler.load() == nullptr) {
            // Not taken: the app must not touch it; refuse it towards the peer.
            s->appRef.reset();
            s->refuse();
            if (c.conn_ && s->isInNgtcp2()) ngtcp2_conn_shutdown_stream(c.conn_, s->id(), 0);
            c.needFlush_ = true;
            return;
        }
        s->adopt();
    });
    return 0;
}

int Connection::streamClose(uint32_t flags, int64_t id, uint64_t code, Stream* s)
{
    auto it = streams_.find(id);
    std::shared_ptr<Stream> keep = it != streams_.end() ? it->second : nullptr;
    if (!s) s = keep.get();
    if (!s) return 0;
    if (s->onNgtcp2Closed(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET, code)) needFlush_ = true;
    // A peer stream that is gone frees a slot for the peer's next one.
    if (s->peerInitiated) {
        if (s->unidirectional)
            ngtcp2_conn_extend_max_streams_uni(conn_, 1);
        else
            ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    }
    if (s->eventsDone() && keep) forgetStream(*s);
    return 0;
}

int Connection::streamReset(int64_t id, uint64_t, uint64_t code, Stream* s)
{
    if (!s) {
        auto it = streams_.find(id);
        if (it == streams_.end()) return 0;
        s = it->second.get();
    }
    const uint64_t dropped = s->onPeerReset(code);
    if (dropped) ngtcp2_conn_extend_max_offset(conn_, dropped);
    return 0;
}

int Connection::extendMaxStreamData(int64_t, Stream* s)
{
    if (s && s->unblockSend()) enqueueSend(*s);
    return 0;
}

int Connection::extendMaxLocalStreams()
{
    startsPending_ = true;
    return 0;
}

} // namespace nalo::transport
