// Stream: start, send bookkeeping and the end of life. Receiving is in
// streamReceive.cpp.
#include "api/stream.h"

#include <algorithm>

namespace nalo::transport {

// The callback may drop the last outside reference to the stream, so guard keeps it alive until
// the handler has returned. Without a handler the event counts as accepted.
QUIC_STATUS Stream::indicate(QUIC_STREAM_EVENT& ev)
{
    QUIC_STREAM_CALLBACK_HANDLER h = handler.load();
    if (h == nullptr) return QUIC_STATUS_SUCCESS;
    auto guard = shared_from_this();
    return h(toHandle(this), context.load(), &ev);
}

// ---------------------------------------------------------------- start

void Stream::requestStart(QUIC_STREAM_START_FLAGS flags)
{
    startFlags_ = flags;
    // pump() delivers nothing until this is set.
    appOwned_ = true;
}

void Stream::onOpened(int64_t id)
{
    id_ = id;
    start_ = Start::Started;
    inNgtcp2_ = true;
}

// Leaves appOwned_ alone: a stream the peer opened stays silent in pump() until the app owns it.
void Stream::onPeerOpened(int64_t id)
{
    onOpened(id);
    startRequested_ = true;
}

// Ends a stream whose start failed. Each callback may close the stream from inside, so eventsDone_
// is tested again after every step that can call the app; without that, events could follow the
// last one.
void Stream::endStart(QUIC_STATUS status, bool shutdownComplete)
{
    if (eventsDone_) return;
    auto guard = shared_from_this();
    start_ = Start::Failed;
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_START_COMPLETE;
    ev.START_COMPLETE.Status = status;
    ev.START_COMPLETE.ID = QUIC_UINT62_MAX;
    indicate(ev);
    if (eventsDone_) return;
    cancelAllSends();
    if (eventsDone_) return;
    if (shutdownComplete) {
        QUIC_STREAM_EVENT done{};
        done.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
        deliverShutdownComplete(done);
        return;
    }
    endSilently();
}

// ---------------------------------------------------------------- send

bool Stream::queueSend(SendRequest req)
{
    // The seal is tested under the same lock that sealSends() takes for its final swap. A request
    // is therefore either in that swap or refused, never left behind without a completion.
    std::lock_guard<std::mutex> lock(incomingMutex_);
    if (sendsSealed_) return false;
    incomingSends_.push_back(std::move(req));
    return true;
}

void Stream::takeIncomingSends()
{
    std::vector<SendRequest> batch;
    {
        std::lock_guard<std::mutex> lock(incomingMutex_);
        batch.swap(incomingSends_);
    }
    for (auto& req : batch) {
        if (sendAborted_ || eventsDone_) {
            canceledSends_.push_back(std::move(req));
            continue;
        }
        // Offsets run on across requests: sends of 100 and 50 bytes end at 100 and 150, and
        // queuedOffset_ becomes 150. A request covers the range from endOffset - length up to
        // endOffset.
        req.endOffset = queuedOffset_ + req.length;
        queuedOffset_ += req.length;
        if (req.fin) finQueued_ = true;
        sends_.push_back(std::move(req));
    }
    // Sends that need no acknowledgement (empty, no FIN) complete once
    // everything before them has.
    onAcked(0, 0);
}

bool Stream::queueGracefulFin()
{
    if (finQueued_ || sendAborted_ || (unidirectional && peerInitiated)) return false;
    // An empty request at the end of the data carries the FIN; internal keeps it from producing a
    // SEND_COMPLETE the app never asked for.
    SendRequest fin;
    fin.fin = true;
    fin.internal = true;
    fin.endOffset = queuedOffset_;
    finQueued_ = true;
    sends_.push_back(std::move(fin));
    return true;
}

// True tells the caller to push the stream to the scheduler. inSendQueue_ keeps it from being
// queued twice.
bool Stream::joinSendQueue()
{
    if (inSendQueue_ || !hasUnsent() || start_ != Start::Started) return false;
    inSendQueue_ = true;
    return true;
}

// Only describes what could go next; the stream changes when accountSent() reports what was taken.
// The vectors point into the app's buffers, with no copy made.
StreamChunk Stream::gatherUnsent(ngtcp2_vec* vecs, size_t maxVecs, bool mayCarryData, bool earlyOnly) const
{
    StreamChunk chunk;
    // Before the handshake completes, data goes out in 0-RTT, which an
    // attacker can replay: only what the app allowed may go, in order.
    uint64_t limit = UINT64_MAX;
    // (From the first request: a FIN-only send may sit before firstUnsent_.)
    if (earlyOnly) {
        // The first unsent request not allowed in 0-RTT sets the limit. If 100 allowed bytes are
        // followed by 50 that are not, limit is 100, and held keeps back the FIN as well.
        for (const SendRequest& req : sends_) {
            if (req.allow0Rtt || req.internal) continue;
            if (req.endOffset > sentOffset_ || (req.fin && !finSent_)) {
                limit = req.endOffset - req.length;
                chunk.held = true;
                break;
            }
        }
    }
    // Requests before firstUnsent_ are sent and wait for their ACK: the
    // walk starts past them, so its cost does not grow with the bytes in
    // flight.
    for (size_t i = firstUnsent_; i < sends_.size(); ++i) {
        const SendRequest& req = sends_[i];
        if (chunk.vecCount == maxVecs || !mayCarryData) break;
        if (req.endOffset - req.length >= limit) break;
        if (req.endOffset <= sentOffset_) continue;
        uint64_t pos = req.endOffset - req.length;
        for (const auto& b : req.buffers) {
            const uint64_t bufEnd = pos + b.Length;
            if (bufEnd > sentOffset_ && b.Length > 0 && chunk.vecCount < maxVecs) {
                // Skips the part of a buffer already sent. For a request covering 100 to 200 in
                // two 50-byte buffers with sentOffset_ at 120, the first gives 30 bytes after a
                // skip of 20, the second all 50.
                const uint64_t skip = sentOffset_ > pos ? sentOffset_ - pos : 0;
                ngtcp2_vec& v = vecs[chunk.vecCount++];
                v.base = b.Buffer + skip;
                v.len = size_t(b.Length - skip);
                chunk.bytes += v.len;
            }
            pos = bufEnd;
        }
    }
    // A FIN with no bytes left yields no vector, so it is recognised from the flags; hasWork is
    // then true with vecCount 0.
    const bool onlyFinLeft = finQueued_ && !finSent_ && sentOffset_ == queuedOffset_ && !chunk.held;
    chunk.hasWork = chunk.vecCount > 0 || onlyFinLeft;
    // The FIN goes along only if this chunk reaches the end of the queued data. When the vectors
    // run out earlier, the sum falls short and the FIN waits for a later chunk.
    chunk.fin = chunk.hasWork && !chunk.held && finQueued_ && sentOffset_ + chunk.bytes == queuedOffset_;
    return chunk;
}

void Stream::accountSent(uint64_t len, bool fin)
{
    sentOffset_ += len;
    // Every send with a byte in ngtcp2's hands is begun for good: even if a
    // rejected 0-RTT flight rewinds the stream, it is never withdrawn.
    for (size_t i = firstUnsent_; i < sends_.size() && sends_[i].endOffset - sends_[i].length < sentOffset_;
         ++i)
        sends_[i].begun = true;
    // Data queued after the chunk was gathered cannot be cut off: the FIN counts as sent only at
    // the end of the queue.
    if (fin && sentOffset_ == queuedOffset_) finSent_ = true;
    while (firstUnsent_ < sends_.size() && sends_[firstUnsent_].endOffset <= sentOffset_) ++firstUnsent_;
}

// Rewinds to offset 0 so that the requests still in sends_ go out again; their endOffsets remain
// valid. Since inSendQueue_ is cleared too, the scheduler must no longer hold the stream, or the
// next joinSendQueue() would lead to a second entry.
void Stream::restartAfterEarlyDataRejected()
{
    sentOffset_ = 0;
    firstUnsent_ = 0;
    ackedOffset_ = 0;
    finSent_ = false;
    finAcked_ = false;
    sendBlocked_ = false;
    inSendQueue_ = false;
}

bool Stream::unblockSend()
{
    if (!sendBlocked_) return false;
    sendBlocked_ = false;
    return true;
}

void Stream::onAcked(uint64_t offset, uint64_t len)
{
    const uint64_t end = offset + len;
    if (end > ackedOffset_) ackedOffset_ = end;
    if (finSent_ && end >= queuedOffset_) finAcked_ = true;
    // Requests complete in order and only as a whole: with ends at 100 and 150, an acknowledgement
    // up to 120 finishes the first alone. firstUnsent_ is an index, so it moves down with each
    // removal from the front.
    while (!sends_.empty()) {
        auto& req = sends_.front();
        if (req.endOffset > ackedOffset_ || (req.fin && !finAcked_)) break;
        finishedSends_.push_back(std::move(req));
        sends_.pop_front();
        if (firstUnsent_ > 0) --firstUnsent_;
    }
}

bool Stream::abortSend()
{
    if (sendAborted_ || finAcked_ || (unidirectional && peerInitiated)) return false;
    // Taken in before sendAborted_ is set, so late requests line up behind the older ones. With
    // the flag set first they would enter canceledSends_ ahead of them.
    takeIncomingSends();
    sendAborted_ = true;
    cancelQueuedSends();
    return true;
}

void Stream::onPeerStopSending(uint64_t code)
{
    peerReceiveAborted_ = true;
    peerReceiveAbortCode_ = code;
    // With sentOffset_ at 120 and requests covering 0-100, 100-200 and 200-250, the first two are
    // held, as ngtcp2 has bytes of both; abortSend() cancels the third at once.
    if (inNgtcp2_ && !sendAborted_) {
        // ngtcp2 keeps the data it took in its retransmission records until
        // the stream closes; the app must not get those buffers back sooner.
        while (!sends_.empty() && sends_.front().endOffset - sends_.front().length < sentOffset_) {
            heldSends_.push_back(std::move(sends_.front()));
            sends_.pop_front();
        }
    }
    abortSend();
}

size_t Stream::withdrawExpired(uint64_t nowNs)
{
    // Only sends at or past firstUnsent_ can be untouched; every one behind
    // the first withdrawn one is untouched too, so moving its offsets down
    // changes nothing ngtcp2 has seen.
    size_t withdrawn = 0;
    // Survivors are shifted down in place. With sentOffset_ 100, an expired request at 100-150 and
    // a live one at 150-180, gap becomes 50, the live one now ends at 130 and queuedOffset_ drops
    // from 180 to 130.
    uint64_t gap = 0;
    size_t kept = firstUnsent_;
    for (size_t i = firstUnsent_; i < sends_.size(); ++i) {
        SendRequest& req = sends_[i];
        const bool untouched = !req.begun && req.endOffset - req.length >= sentOffset_;
        // A request with a FIN stays even when expired, since removing it would lose the end of
        // the stream.
        if (untouched && !req.internal && !req.fin && req.expiresAtNs <= nowNs) {
            gap += req.length;
            // Raised before the SEND_COMPLETE goes out, so the app can already read it in that
            // callback.
            if (req.withdrawnFlag != nullptr) *req.withdrawnFlag = TRUE;
            canceledSends_.push_back(std::move(req));
            ++withdrawn;
            continue;
        }
        req.endOffset -= gap;
        // The test avoids moving a request onto itself, which could empty its buffers.
        if (kept != i) sends_[kept] = std::move(req);
        ++kept;
    }
    sends_.erase(sends_.begin() + std::ptrdiff_t(kept), sends_.end());
    queuedOffset_ -= gap;
    // An empty send behind a withdrawn one may now have nothing unacknowledged before it.
    if (withdrawn > 0) onAcked(0, 0);
    return withdrawn;
}

// Call only once ngtcp2 is done with the stream: the completions that follow give the buffers back
// to the app.
void Stream::releaseHeldSends()
{
    for (auto& req : heldSends_) {
        if (!req.internal) canceledSends_.push_back(std::move(req));
    }
    heldSends_.clear();
}

// After this queueSend() refuses everything, and what was accepted before is canceled, so each
// accepted request still gets its completion.
void Stream::sealSends()
{
    std::vector<SendRequest> batch;
    {
        std::lock_guard<std::mutex> lock(incomingMutex_);
        sendsSealed_ = true;
        batch.swap(incomingSends_);
    }
    for (auto& req : batch) canceledSends_.push_back(std::move(req));
}

void Stream::cancelAllSends()
{
    sealSends();
    releaseHeldSends();
    cancelQueuedSends();
    completeSends();
}

void Stream::cancelQueuedSends()
{
    for (auto& req : sends_) {
        if (!req.internal) canceledSends_.push_back(std::move(req));
    }
    sends_.clear();
    // An index into the emptied queue would be stale; the stream offsets stay, as they describe
    // what was already sent.
    firstUnsent_ = 0;
}

void Stream::completeSends()
{
    // Acknowledged sends are reported before canceled ones.
    deliverSendCompletes(finishedSends_, false);
    deliverSendCompletes(canceledSends_, true);
}

void Stream::deliverSendCompletes(std::deque<SendRequest>& list, bool canceled)
{
    // One at a time: a callback may close the stream, which delivers the rest.
    while (!list.empty() && !eventsDone_) {
        // Removed from the list before the callback, so a nested delivery cannot report the same
        // request twice.
        SendRequest req = std::move(list.front());
        list.pop_front();
        if (req.internal) continue;
        QUIC_STREAM_EVENT ev{};
        ev.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
        ev.SEND_COMPLETE.Canceled = canceled;
        ev.SEND_COMPLETE.ClientContext = req.clientContext;
        indicate(ev);
    }
}

// ---------------------------------------------------------------- life

bool Stream::onNgtcp2Closed(bool hasAppError, uint64_t code)
{
    // Cleared first, because onPeerStopSending() below would otherwise park begun sends in
    // heldSends_ again, after the release on the next line.
    inNgtcp2_ = false;
    releaseHeldSends();
    bool abortedSend = false;
    if (!sendAborted_ && !finAcked_ && !(unidirectional && peerInitiated)) {
        if (hasAppError) {
            onPeerStopSending(code);
            abortedSend = true;
        } else {
            // A close without an application error counts as full delivery: the remaining sends
            // complete as not canceled.
            finAcked_ = true;
            for (auto& req : sends_) finishedSends_.push_back(std::move(req));
            sends_.clear();
            firstUnsent_ = 0;
        }
    }
    if (!finReceived_ && !recvAborted_ && !(unidirectional && !peerInitiated)) {
        // The receive side ended without a FIN. The code is passed on as a peer reset only if
        // there is one and no earlier reset was recorded.
        recvAborted_ = true;
        if (!peerReset_ && hasAppError) {
            peerReset_ = true;
            peerResetCode_ = code;
        }
    }
    return abortedSend;
}

// Delivers pending events in a fixed order: send completions, peer aborts, received data, ends of
// each direction, then the final event. The consumed byte count is returned even when a callback
// ended the stream after data was delivered, so it is not lost.
uint64_t Stream::pump()
{
    if (eventsDone_ || !appOwned_) return 0;
    auto guard = shared_from_this();
    completeSends();
    if (eventsDone_) return 0;
    deliverPeerAborts();
    if (eventsDone_) return 0;
    uint64_t consumed = 0;
    if (!deliverReceives(consumed) || eventsDone_) return consumed;
    deliverDirectionEnds();
    if (eventsDone_) return consumed;
    finishIfBothSidesDone();
    return consumed;
}

void Stream::deliverPeerAborts()
{
    if (peerReset_ && !peerResetDelivered_) {
        // Marked before the callback, so a nested pump() cannot deliver the event again.
        peerResetDelivered_ = true;
        QUIC_STREAM_EVENT ev{};
        ev.Type = QUIC_STREAM_EVENT_PEER_SEND_ABORTED;
        ev.PEER_SEND_ABORTED.ErrorCode = peerResetCode_;
        indicate(ev);
        if (eventsDone_) return;
    }
    if (peerReceiveAborted_ && !peerReceiveAbortDelivered_) {
        peerReceiveAbortDelivered_ = true;
        QUIC_STREAM_EVENT ev{};
        ev.Type = QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED;
        ev.PEER_RECEIVE_ABORTED.ErrorCode = peerReceiveAbortCode_;
        indicate(ev);
    }
}

void Stream::deliverDirectionEnds()
{
    if (finDelivered_ && !peerSendShutdownDelivered_ && !recvAborted_) {
        peerSendShutdownDelivered_ = true;
        QUIC_STREAM_EVENT ev{};
        ev.Type = QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN;
        indicate(ev);
        if (eventsDone_) return;
    }
    // Held sends delay this event even after an abort, so it cannot overtake their completions.
    if (!sendShutdownDelivered_ && !(unidirectional && peerInitiated) && (finAcked_ || sendAborted_) &&
        sends_.empty() && heldSends_.empty()) {
        sendShutdownDelivered_ = true;
        QUIC_STREAM_EVENT ev{};
        ev.Type = QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE;
        ev.SEND_SHUTDOWN_COMPLETE.Graceful = finAcked_ && !sendAborted_;
        indicate(ev);
    }
}

void Stream::finishIfBothSidesDone()
{
    // Waits until the earlier completions have been handed over; a later pump() tries again.
    if (!sendSideDone() || !recvSideDone() || !finishedSends_.empty() || !canceledSends_.empty() ||
        !heldSends_.empty())
        return;
    // Sends accepted meanwhile are completed (canceled) before the end.
    sealSends();
    completeSends();
    if (eventsDone_) return;
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
    ev.SHUTDOWN_COMPLETE.ConnectionShutdown = FALSE;
    deliverShutdownComplete(ev);
}

void Stream::endWithConnection(const CloseInfo& close, bool appCloseInProgress)
{
    if (eventsDone_) return;
    auto guard = shared_from_this();
    sealSends();
    // The app never took this stream over, so it gets no events about its end.
    if (!appOwned_) {
        eventsDone_ = true;
        return;
    }
    releaseHeldSends();
    cancelQueuedSends();
    completeSends();
    if (eventsDone_) return;
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
    ev.SHUTDOWN_COMPLETE.ConnectionShutdown = TRUE;
    ev.SHUTDOWN_COMPLETE.AppCloseInProgress = appCloseInProgress;
    ev.SHUTDOWN_COMPLETE.ConnectionShutdownByApp = close.isByApp();
    ev.SHUTDOWN_COMPLETE.ConnectionClosedRemotely = close.remotely;
    ev.SHUTDOWN_COMPLETE.ConnectionErrorCode = close.errorCode;
    ev.SHUTDOWN_COMPLETE.ConnectionCloseStatus = close.status;
    deliverShutdownComplete(ev);
}

void Stream::endByAppClose()
{
    if (eventsDone_) return;
    auto guard = shared_from_this();
    // Delivers only what already sits in the finished and canceled lists; unlike
    // endWithConnection(), it neither seals nor cancels.
    completeSends();
    if (eventsDone_) return;
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
    ev.SHUTDOWN_COMPLETE.AppCloseInProgress = TRUE;
    deliverShutdownComplete(ev);
}

// Ends the stream without SHUTDOWN_COMPLETE; clearing the handler makes any later indicate() a
// no-op.
void Stream::endSilently()
{
    eventsDone_ = true;
    handler = nullptr;
}

void Stream::deliverShutdownComplete(QUIC_STREAM_EVENT& ev)
{
    // The stream's last event: nothing is delivered after it.
    eventsDone_ = true;
    // eventsDone_ is already set here, so calls made from inside the callback find the stream
    // finished and deliver nothing.
    indicate(ev);
    // Touches the stream after its last callback, when the guard in indicate() is gone, so callers
    // must hold their own shared reference.
    handler = nullptr;
}

} // namespace nalo::transport
