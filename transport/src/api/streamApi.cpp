// Stream entry points: synchronous validation on the caller's thread, the
// work itself on the connection's worker.
#include "api/connection.h"

#include "common/log.h"

#include <algorithm>

namespace nalo::transport {

QUIC_STATUS Connection::streamStart(const std::shared_ptr<Stream>& s, QUIC_STREAM_START_FLAGS flags)
{
    if (s->peerInitiated || s->startRequested.exchange(true)) return QUIC_STATUS_INVALID_STATE;
    if (closedRemotely) return QUIC_STATUS_ABORTED;
    if (appClosed) return QUIC_STATUS_INVALID_STATE;
    post([s, flags](Connection& c) {
        s->startFlags = flags;
        s->appOwned = true;
        if (s->eventsDone) return;
        if (c.dead_ || c.state_ == State::Closing || c.state_ == State::Draining ||
            c.state_ == State::Closed) {
            // The connection is gone: the start fails (and any sends with it).
            auto fail = [s](Connection& conn) { conn.failStart(*s, QUIC_STATUS_ABORTED); };
            if (c.dead_)
                fail(c);
            else
                c.queueEvent(fail);
            return;
        }
        s->start = Stream::Start::Waiting;
        c.waitingStarts_.push_back(s);
        c.startsPending_ = true;
    });
    return QUIC_STATUS_PENDING;
}

QUIC_STATUS Connection::streamSend(const std::shared_ptr<Stream>& s, const QUIC_BUFFER* bufs, uint32_t count,
                                   QUIC_SEND_FLAGS flags, void* ctx)
{
    if (count > 0 && bufs == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (bufs[i].Buffer == nullptr && bufs[i].Length > 0) return QUIC_STATUS_INVALID_PARAMETER;
        total += bufs[i].Length;
    }
    if (total > UINT32_MAX) return QUIC_STATUS_INVALID_PARAMETER;
    if (s->unidirectional && s->peerInitiated) return QUIC_STATUS_INVALID_STATE;
    if (closedRemotely) return QUIC_STATUS_ABORTED;
    if (s->finRequested || s->sendAbortRequested || appClosed || s->appClosed)
        return QUIC_STATUS_INVALID_STATE;
    const bool fin = flags & QUIC_SEND_FLAG_FIN;
    if (fin) s->finRequested = true;
    const bool implicitStart = (flags & QUIC_SEND_FLAG_START) && !s->startRequested.exchange(true);
    SendRequest req;
    req.buffers.assign(bufs, bufs + count);
    req.length = total;
    req.fin = fin;
    req.clientContext = ctx;
    {
        std::lock_guard<std::mutex> lock(s->incomingMutex);
        if (s->sendsSealed) return closedRemotely ? QUIC_STATUS_ABORTED : QUIC_STATUS_INVALID_STATE;
        s->incomingSends.push_back(std::move(req));
    }
    post([s, implicitStart](Connection& c) {
        c.takeIncomingSends(*s);
        if (implicitStart && !s->eventsDone) {
            s->appOwned = true;
            s->start = Stream::Start::Waiting;
            c.waitingStarts_.push_back(s);
            c.startsPending_ = true;
        }
        c.enqueueSend(*s);
    });
    return QUIC_STATUS_PENDING;
}

QUIC_STATUS Connection::streamShutdown(const std::shared_ptr<Stream>& s, QUIC_STREAM_SHUTDOWN_FLAGS flags,
                                       QUIC_UINT62 code)
{
    const uint32_t f = uint32_t(flags) & ~uint32_t(QUIC_STREAM_SHUTDOWN_FLAG_INLINE);
    if (f == 0 || code > QUIC_UINT62_MAX) return QUIC_STATUS_INVALID_PARAMETER;
    const bool graceful = f & QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL;
    if (graceful && f != QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL) return QUIC_STATUS_INVALID_PARAMETER;
    if ((f & QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE) &&
        f != (QUIC_STREAM_SHUTDOWN_FLAG_ABORT | QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE))
        return QUIC_STATUS_INVALID_PARAMETER;
    if (s->appClosed) return QUIC_STATUS_INVALID_STATE;

    auto work = [s, f, code, graceful](Connection& c) {
        if (s->eventsDone) return;
        if (graceful) {
            if (s->finQueued || s->sendAborted || (s->unidirectional && s->peerInitiated)) return;
            SendRequest fin;
            fin.fin = true;
            fin.internal = true;
            fin.endOffset = s->queuedOffset;
            s->finQueued = true;
            s->sends.push_back(std::move(fin));
            c.enqueueSend(*s);
            return;
        }
        if (f & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND) c.abortStreamSend(*s, code, true);
        if (f & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE) c.abortStreamReceive(*s, code, true);
        if (s->start == Stream::Start::Waiting &&
            (f & QUIC_STREAM_SHUTDOWN_FLAG_ABORT) == QUIC_STREAM_SHUTDOWN_FLAG_ABORT) {
            // Never reached the wire: end it here.
            c.waitingStarts_.erase(std::remove(c.waitingStarts_.begin(), c.waitingStarts_.end(), s),
                                   c.waitingStarts_.end());
            s->start = Stream::Start::Failed;
            c.queueEvent([s](Connection&) {
                QUIC_STREAM_EVENT ev{};
                ev.Type = QUIC_STREAM_EVENT_START_COMPLETE;
                ev.START_COMPLETE.Status = QUIC_STATUS_ABORTED;
                ev.START_COMPLETE.ID = QUIC_UINT62_MAX;
                s->indicate(ev);
                s->eventsDone = true;
                s->complete = true;
                QUIC_STREAM_EVENT done{};
                done.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
                s->indicate(done);
                s->handler = nullptr;
            });
        }
    };
    if (f & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND) s->sendAbortRequested = true;
    if (graceful) s->finRequested = true;
    if ((flags & QUIC_STREAM_SHUTDOWN_FLAG_INLINE) && worker->isCurrent()) {
        work(*this);
        service();
        return QUIC_STATUS_SUCCESS;
    }
    post(work);
    return QUIC_STATUS_PENDING;
}

void Connection::streamReceiveComplete(const std::shared_ptr<Stream>& s, uint64_t len)
{
    auto work = [s, len](Connection& c) {
        if (!s->receivePending || s->eventsDone) return; // duplicates are ignored
        s->receivePending = false;
        uint64_t consumed = std::min(len, s->pendingOffered);
        bool fin = s->finReceived && s->recvConsumed + s->pendingOffered == s->finalSize;
        if (fin && consumed == s->pendingOffered) s->finDelivered = true;
        c.consume(*s, consumed);
        if (consumed < s->pendingOffered) s->receiveEnabled = false;
        c.needFlush_ = true;
    };
    if (worker->isCurrent() && !dead_) {
        // Inline in a callback; delivery of what follows waits for the
        // current callback to return (deliverAll is not re-entered).
        work(*this);
        return;
    }
    post(work);
}

QUIC_STATUS Connection::streamReceiveSetEnabled(const std::shared_ptr<Stream>& s, bool enabled)
{
    post([s, enabled](Connection& c) {
        s->receiveEnabled = enabled;
        c.needFlush_ = true;
    });
    return QUIC_STATUS_PENDING;
}

void Connection::streamClose(const std::shared_ptr<Stream>& s)
{
    if (s->appClosed.exchange(true)) return;
    auto work = [s](Connection& c) {
        if (!s->eventsDone && s->appOwned && s->start == Stream::Start::Started && !c.dead_) {
            // Closing a live stream aborts both directions (error 0) and
            // finishes its events here, flagged AppCloseInProgress.
            c.sealSends(*s);
            c.abortStreamSend(*s, 0, true);
            c.abortStreamReceive(*s, 0, true);
            for (auto& req : s->finishedSends) {
                if (req.internal) continue;
                QUIC_STREAM_EVENT ev{};
                ev.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
                ev.SEND_COMPLETE.ClientContext = req.clientContext;
                s->indicate(ev);
            }
            for (auto& req : s->canceledSends) {
                if (req.internal) continue;
                QUIC_STREAM_EVENT ev{};
                ev.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
                ev.SEND_COMPLETE.Canceled = TRUE;
                ev.SEND_COMPLETE.ClientContext = req.clientContext;
                s->indicate(ev);
            }
            s->finishedSends.clear();
            s->canceledSends.clear();
            s->eventsDone = true;
            s->complete = true;
            QUIC_STREAM_EVENT ev{};
            ev.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
            ev.SHUTDOWN_COMPLETE.AppCloseInProgress = TRUE;
            s->indicate(ev);
        }
        if (!s->eventsDone && s->start != Stream::Start::Started) {
            // Never started: its accepted sends still get their one
            // SEND_COMPLETE, here, since nothing may follow the close.
            c.cancelAllSends(*s);
        }
        s->eventsDone = true;
        s->handler = nullptr;
        c.waitingStarts_.erase(std::remove(c.waitingStarts_.begin(), c.waitingStarts_.end(), s),
                               c.waitingStarts_.end());
        if (!s->inNgtcp2) c.streams_.erase(s->id.load());
    };
    if (worker->isCurrent()) {
        work(*this);
        needFlush_ = true;
    } else {
        runSync(work);
    }
    auto last = std::move(s->appRef);
}

} // namespace nalo::transport
