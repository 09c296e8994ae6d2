// Connection: event delivery to the app and the end of life.
#include "api/connection.h"

#include "api/registration.h"
#include "common/limits.h"

namespace nalo::transport {

QUIC_STATUS Stream::indicate(QUIC_STREAM_EVENT& ev)
{
    QUIC_STREAM_CALLBACK_HANDLER h = handler.load();
    if (h == nullptr) return QUIC_STATUS_SUCCESS;
    auto guard = shared_from_this();
    return h(toHandle(this), context.load(), &ev);
}

QUIC_STATUS Connection::indicate(QUIC_CONNECTION_EVENT& ev)
{
    QUIC_CONNECTION_CALLBACK_HANDLER h = handler.load();
    if (h == nullptr) return QUIC_STATUS_SUCCESS;
    auto guard = shared_from_this();
    return h(toHandle(this), context.load(), &ev);
}

void Connection::queueEvent(std::function<void(Connection&)> fn)
{
    events_.push_back(std::move(fn));
}

void Connection::service()
{
    auto guard = shared_from_this();
    // App callbacks may consume data or queue work inline; loop until quiet,
    // bounded so a busy app cannot pin the worker forever.
    constexpr int kMaxServiceRounds = 16;
    for (int round = 0; round < kMaxServiceRounds; ++round) {
        needFlush_ = false;
        if (startsPending_ && handshakeDone_) tryStartStreams();
        writeLoop();
        deliverAll();
        if (!needFlush_ || dead_) break;
    }
}

void Connection::deliverAll()
{
    if (delivering_ || dead_) return;
    delivering_ = true;
    auto guard = shared_from_this();
    for (;;) {
        bool progressed = false;
        while (!events_.empty() && !dead_) {
            auto fn = std::move(events_.front());
            events_.pop_front();
            fn(*this);
            progressed = true;
        }
        if (dead_) break;
        std::vector<std::shared_ptr<Stream>> live;
        live.reserve(streams_.size());
        for (auto& kv : streams_) live.push_back(kv.second);
        for (auto& s : live) {
            if (dead_) break;
            uint64_t before = s->recvConsumed;
            bool wasDone = s->eventsDone;
            pumpStream(*s);
            if (s->recvConsumed != before || s->eventsDone != wasDone) progressed = true;
            if (s->eventsDone && !s->inNgtcp2) streams_.erase(s->id.load());
        }
        if (dead_) break;
        if ((state_ == State::Closing || state_ == State::Draining || state_ == State::Closed) &&
            !streamsTornDown_) {
            streamsTornDown_ = true;
            std::vector<std::shared_ptr<Stream>> all;
            for (auto& kv : streams_) all.push_back(kv.second);
            for (auto& s : all) tearDownStream(*s, false);
            auto waiting = std::move(waitingStarts_);
            waitingStarts_.clear();
            for (auto& s : waiting) failStart(*s, QUIC_STATUS_ABORTED);
            progressed = true;
        }
        if (state_ == State::Closed && !dead_) {
            finishClose(false);
            break;
        }
        if (!progressed && events_.empty()) break;
    }
    delivering_ = false;
}

void Connection::pumpStream(Stream& s)
{
    if (s.eventsDone || !s.appOwned) return;
    auto guard = s.shared_from_this();

    auto sendCompletes = [&s](std::vector<SendRequest>& list, bool canceled) {
        while (!list.empty() && !s.eventsDone) {
            SendRequest req = std::move(list.front());
            list.erase(list.begin());
            if (req.internal) continue;
            QUIC_STREAM_EVENT ev{};
            ev.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
            ev.SEND_COMPLETE.Canceled = canceled;
            ev.SEND_COMPLETE.ClientContext = req.clientContext;
            s.indicate(ev);
        }
    };
    sendCompletes(s.finishedSends, false);
    sendCompletes(s.canceledSends, true);
    if (s.eventsDone) return;

    if (s.peerReset && !s.peerResetDelivered) {
        s.peerResetDelivered = true;
        QUIC_STREAM_EVENT ev{};
        ev.Type = QUIC_STREAM_EVENT_PEER_SEND_ABORTED;
        ev.PEER_SEND_ABORTED.ErrorCode = s.peerResetCode;
        s.indicate(ev);
        if (s.eventsDone) return;
    }
    if (s.peerReceiveAborted && !s.peerReceiveAbortDelivered) {
        s.peerReceiveAbortDelivered = true;
        QUIC_STREAM_EVENT ev{};
        ev.Type = QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED;
        ev.PEER_RECEIVE_ABORTED.ErrorCode = s.peerReceiveAbortCode;
        s.indicate(ev);
        if (s.eventsDone) return;
    }

    // Receive: offer everything buffered (and the FIN once all is consumed).
    while (!s.eventsDone && !s.recvAborted && s.receiveEnabled && !s.receivePending &&
           (s.recvBuffered > 0 || (s.finReceived && !s.finDelivered && s.recvConsumed == s.finalSize))) {
        QUIC_BUFFER bufs[kMaxReceiveBuffers];
        uint32_t count = 0;
        uint64_t offered = 0;
        size_t skip = s.recvHeadSkip;
        for (auto& chunk : s.recvChunks) {
            if (count == kMaxReceiveBuffers) break;
            bufs[count].Buffer = chunk.data() + skip;
            bufs[count].Length = uint32_t(chunk.size() - skip);
            offered += bufs[count].Length;
            ++count;
            skip = 0;
        }
        const bool fin = s.finReceived && s.recvConsumed + offered == s.finalSize;
        QUIC_STREAM_EVENT ev{};
        ev.Type = QUIC_STREAM_EVENT_RECEIVE;
        ev.RECEIVE.AbsoluteOffset = s.recvConsumed;
        ev.RECEIVE.TotalBufferLength = offered;
        ev.RECEIVE.Buffers = count ? bufs : nullptr;
        ev.RECEIVE.BufferCount = count;
        ev.RECEIVE.Flags = fin ? QUIC_RECEIVE_FLAG_FIN : QUIC_RECEIVE_FLAG_NONE;
        QUIC_STATUS st = s.indicate(ev);
        if (s.eventsDone || s.recvAborted || dead_) return;
        if (st == QUIC_STATUS_PENDING) {
            s.receivePending = true;
            s.pendingOffered = offered;
            return;
        }
        uint64_t consumed = std::min<uint64_t>(ev.RECEIVE.TotalBufferLength, offered);
        if (QUIC_FAILED(st)) consumed = 0;
        if (fin && consumed == offered) s.finDelivered = true;
        consume(s, consumed);
        if (st == QUIC_STATUS_CONTINUE) continue;
        if (consumed < offered) {
            s.receiveEnabled = false;
            break;
        }
    }
    if (s.eventsDone) return;

    if (s.finDelivered && !s.peerSendShutdownDelivered && !s.recvAborted) {
        s.peerSendShutdownDelivered = true;
        QUIC_STREAM_EVENT ev{};
        ev.Type = QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN;
        s.indicate(ev);
        if (s.eventsDone) return;
    }
    if (!s.sendShutdownDelivered && !(s.unidirectional && s.peerInitiated) && (s.finAcked || s.sendAborted) &&
        s.sends.empty()) {
        s.sendShutdownDelivered = true;
        QUIC_STREAM_EVENT ev{};
        ev.Type = QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE;
        ev.SEND_SHUTDOWN_COMPLETE.Graceful = s.finAcked && !s.sendAborted;
        s.indicate(ev);
        if (s.eventsDone) return;
    }
    if (s.sendSideDone() && s.recvSideDone() && s.finishedSends.empty() && s.canceledSends.empty()) {
        // Sends accepted meanwhile are completed (canceled) before the end.
        sealSends(s);
        sendCompletes(s.canceledSends, true);
        if (s.eventsDone) return;
        s.eventsDone = true;
        s.complete = true;
        QUIC_STREAM_EVENT ev{};
        ev.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
        ev.SHUTDOWN_COMPLETE.ConnectionShutdown = FALSE;
        s.indicate(ev);
        s.handler = nullptr;
    }
}

void Connection::tearDownStream(Stream& s, bool appCloseInProgress)
{
    if (s.eventsDone) return;
    auto guard = s.shared_from_this();
    sealSends(s);
    if (!s.appOwned) {
        s.eventsDone = true;
        return;
    }
    for (auto& req : s.sends) {
        if (!req.internal) s.canceledSends.push_back(std::move(req));
    }
    s.sends.clear();
    auto deliver = [&s](std::vector<SendRequest>& list, bool canceled) {
        for (auto& req : list) {
            if (req.internal) continue;
            QUIC_STREAM_EVENT ev{};
            ev.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
            ev.SEND_COMPLETE.Canceled = canceled;
            ev.SEND_COMPLETE.ClientContext = req.clientContext;
            s.indicate(ev);
        }
        list.clear();
    };
    deliver(s.finishedSends, false);
    deliver(s.canceledSends, true);
    s.eventsDone = true;
    s.complete = true;
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
    ev.SHUTDOWN_COMPLETE.ConnectionShutdown = TRUE;
    ev.SHUTDOWN_COMPLETE.AppCloseInProgress = appCloseInProgress;
    ev.SHUTDOWN_COMPLETE.ConnectionShutdownByApp = close_.byApp;
    ev.SHUTDOWN_COMPLETE.ConnectionClosedRemotely = close_.remotely;
    ev.SHUTDOWN_COMPLETE.ConnectionErrorCode = close_.errorCode;
    ev.SHUTDOWN_COMPLETE.ConnectionCloseStatus = close_.status;
    s.indicate(ev);
    s.handler = nullptr;
}

void Connection::finishClose(bool appCloseInProgress)
{
    if (dead_) return;
    auto guard = shared_from_this();
    if (!streamsTornDown_) {
        streamsTornDown_ = true;
        std::vector<std::shared_ptr<Stream>> all;
        for (auto& kv : streams_) all.push_back(kv.second);
        for (auto& s : all) tearDownStream(*s, appCloseInProgress);
        auto waiting = std::move(waitingStarts_);
        waitingStarts_.clear();
        for (auto& s : waiting) failStart(*s, QUIC_STATUS_ABORTED);
    }
    releaseNgtcp2();
    for (auto& kv : streams_) kv.second->inNgtcp2 = false;
    streams_.clear();
    events_.clear();
    state_ = State::Closed;
    dead_ = true;
    if (!isServer || appOwned_) {
        QUIC_CONNECTION_EVENT ev{};
        ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
        ev.SHUTDOWN_COMPLETE.HandshakeCompleted = handshakeDone_;
        ev.SHUTDOWN_COMPLETE.PeerAcknowledgedShutdown = close_.remotely;
        ev.SHUTDOWN_COMPLETE.AppCloseInProgress = appCloseInProgress;
        indicate(ev);
    }
    handler = nullptr;
    registration->untrackConnection(this);
    if (workerRef_) worker->deferRelease(std::move(workerRef_));
    workerRef_.reset();
}

} // namespace nalo::transport
