// Stream entry points: synchronous validation on the caller's thread, the
// work itself on the connection's worker.
#include "api/connection.h"

#include "common/clock.h"
#include "common/log.h"

#include <algorithm>

namespace nalo::transport {

// The checks run on the caller's thread and the start itself is posted. The lambda holds its own
// shared_ptr, so the stream outlives a StreamClose that gets in before the worker runs it.
QUIC_STATUS Connection::streamStart(const std::shared_ptr<Stream>& s, QUIC_STREAM_START_FLAGS flags)
{
    // The claim comes before the connection checks, so a start refused just below still uses up
    // the stream's one start. A peer's stream is turned away without touching the claim.
    if (s->peerInitiated || !s->claimStart()) return QUIC_STATUS_INVALID_STATE;
    if (closedRemotely) return QUIC_STATUS_ABORTED;
    if (appClosed) return QUIC_STATUS_INVALID_STATE;
    post([s, flags](Connection& c) {
        s->requestStart(flags);
        // A close handled earlier on the worker has already ended the events, so there is nobody
        // to report a start to.
        if (s->eventsDone()) return;
        if (c.dead_) {
            s->failStart(QUIC_STATUS_ABORTED); // the connection is gone, and any sends with it
        } else if (c.isClosing()) {
            c.failStartSoon(s, QUIC_STATUS_ABORTED);
        } else {
            c.queueStart(s);
        }
    });
    return QUIC_STATUS_PENDING;
}

namespace {

// The checks StreamSend makes on the caller's thread; a request ready to
// queue, or the status that refuses it.
QUIC_STATUS buildSendRequest(const QUIC_BUFFER* bufs, uint32_t count, QUIC_SEND_FLAGS flags, void* ctx,
                             SendRequest& req)
{
    if (count > 0 && bufs == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    // Summed in 64 bits so the 32-bit lengths cannot wrap: two buffers of 3,000,000,000 bytes give
    // 6,000,000,000, which the UINT32_MAX check refuses, where a 32-bit sum would have passed as
    // 1,705,032,704.
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (bufs[i].Buffer == nullptr && bufs[i].Length > 0) return QUIC_STATUS_INVALID_PARAMETER;
        total += bufs[i].Length;
    }
    if (total > UINT32_MAX) return QUIC_STATUS_INVALID_PARAMETER;
    // Only the pointer and length pairs are copied; the bytes stay in the app's memory until
    // SEND_COMPLETE. A count of 0 leaves the list empty, which is how a bare FIN is sent.
    req.buffers.assign(bufs, bufs + count);
    req.length = total;
    req.fin = flags & QUIC_SEND_FLAG_FIN;
    req.clientContext = ctx;
    req.allow0Rtt = flags & QUIC_SEND_FLAG_ALLOW_0_RTT;
    return QUIC_STATUS_SUCCESS;
}

} // namespace

QUIC_STATUS Connection::streamSend(const std::shared_ptr<Stream>& s, const QUIC_BUFFER* bufs, uint32_t count,
                                   QUIC_SEND_FLAGS flags, void* ctx)
{
    SendRequest req;
    const QUIC_STATUS built = buildSendRequest(bufs, count, flags, ctx, req);
    if (QUIC_FAILED(built)) return built;
    return queueStreamSend(s, std::move(req), flags);
}

QUIC_STATUS Connection::streamSendExpiring(const std::shared_ptr<Stream>& s, const NALO_EXPIRING_SEND& send)
{
    // An expiring send can be withdrawn whole, and a FIN inside it would vanish with the data, so
    // the two cannot be combined.
    if ((send.Flags & QUIC_SEND_FLAG_FIN) || send.MaxAgeMs == 0 || send.MaxAgeMs > NALO_MAX_SEND_AGE_MS)
        return QUIC_STATUS_INVALID_PARAMETER;
    SendRequest req;
    const QUIC_STATUS built =
        buildSendRequest(send.Buffers, send.BufferCount, send.Flags, send.ClientSendContext, req);
    if (QUIC_FAILED(built)) return built;
    // The age counts from the call, as the app measures it.
    req.expiresAtNs = nowNs() + uint64_t(send.MaxAgeMs) * 1'000'000ULL;
    req.withdrawnFlag = send.Withdrawn;
    return queueStreamSend(s, std::move(req), send.Flags);
}

QUIC_STATUS Connection::queueStreamSend(const std::shared_ptr<Stream>& s, SendRequest req,
                                        QUIC_SEND_FLAGS flags)
{
    // The peer's unidirectional streams have no send side here.
    if (s->unidirectional && s->peerInitiated) return QUIC_STATUS_INVALID_STATE;
    if (closedRemotely) return QUIC_STATUS_ABORTED;
    if (s->isSendEnded() || appClosed || s->isClosedByApp()) return QUIC_STATUS_INVALID_STATE;
    // Set before the request is queued, so sends from any thread are refused from here on without
    // waiting for the worker.
    if (req.fin) s->noteFinRequested();
    // The claim is tried only when START is given. On a stream already started it fails, and the
    // request goes on as an ordinary send.
    const bool implicitStart = (flags & QUIC_SEND_FLAG_START) && s->claimStart();
    // Copied now because the request is moved away on the next line.
    const uint64_t expiresAtNs = req.expiresAtNs;
    // The seal can close between the checks above and this call. closedRemotely is then read again
    // to pick the status.
    if (!s->queueSend(std::move(req)))
        return closedRemotely ? QUIC_STATUS_ABORTED : QUIC_STATUS_INVALID_STATE;
    // Sends are taken first, so the request is in the stream's queue before its deadline is
    // watched or the stream is started. One task may take several callers' sends; the later tasks
    // then find none left.
    post([s, implicitStart, expiresAtNs](Connection& c) {
        s->takeIncomingSends();
        if (expiresAtNs != kNever) c.sendExpiries_.watch(s, expiresAtNs);
        if (implicitStart && !s->eventsDone()) {
            s->requestStart(QUIC_STREAM_START_FLAG_NONE);
            c.queueStart(s);
        }
        c.enqueueSend(*s);
    });
    return QUIC_STATUS_PENDING;
}

QUIC_STATUS Connection::streamShutdown(const std::shared_ptr<Stream>& s, QUIC_STREAM_SHUTDOWN_FLAGS flags,
                                       QUIC_UINT62 code)
{
    // INLINE chooses where the work runs, not what it does, so it is masked out first. INLINE
    // alone leaves 0 and is refused.
    const uint32_t f = uint32_t(flags) & ~uint32_t(QUIC_STREAM_SHUTDOWN_FLAG_INLINE);
    if (f == 0 || code > QUIC_UINT62_MAX) return QUIC_STATUS_INVALID_PARAMETER;
    const bool graceful = f & QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL;
    if (graceful && f != QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL) return QUIC_STATUS_INVALID_PARAMETER;
    if ((f & QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE) &&
        f != (QUIC_STREAM_SHUTDOWN_FLAG_ABORT | QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE))
        return QUIC_STATUS_INVALID_PARAMETER;
    if (s->isClosedByApp()) return QUIC_STATUS_INVALID_STATE;

    auto work = [s, f, code, graceful](Connection& c) {
        if (s->eventsDone()) return;
        if (graceful) {
            if (s->queueGracefulFin()) c.enqueueSend(*s);
            return;
        }
        if (f & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND) c.abortStreamSend(*s, code, true);
        if (f & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE) c.abortStreamReceive(*s, code, true);
        // Both abort bits must be set; with ABORT_SEND alone the stream keeps waiting for its
        // start.
        if (s->startState() == Stream::Start::Waiting &&
            (f & QUIC_STREAM_SHUTDOWN_FLAG_ABORT) == QUIC_STREAM_SHUTDOWN_FLAG_ABORT) {
            // Never reached the wire: end it here.
            c.waitingStarts_.erase(std::remove(c.waitingStarts_.begin(), c.waitingStarts_.end(), s),
                                   c.waitingStarts_.end());
            s->markStartFailed();
            c.queueEvent([s](Connection&) { s->abortBeforeStart(); });
        }
    };
    // Recorded on the caller's thread, so a StreamSend made right after this call is refused even
    // if the worker has not run yet.
    if (f & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND) s->noteSendAbortRequested();
    if (graceful) s->noteFinRequested();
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
        uint64_t used = 0;
        // A duplicate completion stops here, so the same bytes never return credit twice.
        if (!s->completePendingReceive(len, used)) return;
        c.returnCredit(*s, used);
        c.needFlush_ = true;
    };
    // dead_ is read only once we know we are on the worker thread.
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
        s->setReceiveEnabled(enabled);
        c.needFlush_ = true;
    });
    return QUIC_STATUS_PENDING;
}

void Connection::streamClose(const std::shared_ptr<Stream>& s)
{
    // Only the first close does the work; repeated calls return at once.
    if (!s->claimClose()) return;
    auto work = [s](Connection& c) {
        if (!s->eventsDone() && s->isAppOwned() && s->startState() == Stream::Start::Started && !c.dead_) {
            // Closing a live stream aborts both directions (error 0) and
            // finishes its events here, flagged AppCloseInProgress.
            s->sealSends();
            c.abortStreamSend(*s, 0, true);
            c.abortStreamReceive(*s, 0, true);
            s->endByAppClose();
        }
        if (!s->eventsDone() && s->startState() != Stream::Start::Started) {
            // Never started: its accepted sends still get their one
            // SEND_COMPLETE, here, since nothing may follow the close.
            s->cancelAllSends();
        }
        s->endSilently();
        c.waitingStarts_.erase(std::remove(c.waitingStarts_.begin(), c.waitingStarts_.end(), s),
                               c.waitingStarts_.end());
        // A stream ngtcp2 still tracks keeps its entry, since ngtcp2 can still refer to that id.
        if (!s->isInNgtcp2()) c.streams_.erase(s->id());
    };
    if (worker->isCurrent()) {
        work(*this);
        needFlush_ = true;
    } else {
        runSync(work);
    }
    // The app's reference moves into a local, so if it is the last one the stream is destroyed on
    // return, after the work is done with it.
    auto last = std::move(s->appRef);
}

} // namespace nalo::transport
