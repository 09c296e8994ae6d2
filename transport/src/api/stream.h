// A stream handle and its state machine. The API side (any thread) only
// claims and checks a few atomic requests; everything else changes on the
// connection's worker thread through the methods below, which also deliver
// the stream's events. The Connection drives ngtcp2 and calls in here.
#pragma once

#include "api/closeInfo.h"
#include "api/handle.h"
#include "api/receiveWindow.h"
#include "common/clock.h"
#include "common/limits.h"

#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace nalo::transport {

class Connection;

struct SendRequest {
    std::vector<QUIC_BUFFER> buffers; // the app's memory, borrowed until SEND_COMPLETE
    uint64_t length = 0;
    uint64_t endOffset = 0; // stream offset just past this request
    bool fin = false;
    void* clientContext = nullptr;
    bool internal = false;  // a graceful-shutdown FIN: no SEND_COMPLETE
    bool allow0Rtt = false; // QUIC_SEND_FLAG_ALLOW_0_RTT: may go before the handshake completes
    // An expiring send (QUIC_PARAM_STREAM_NALO_EXPIRING_SEND): withdrawn
    // whole if none of it has begun to leave by then. kNever: never.
    uint64_t expiresAtNs = kNever;
    BOOLEAN* withdrawnFlag = nullptr; // the app's, set when withdrawn
    bool begun = false;               // a byte of it was handed to ngtcp2
};

// The unsent stream data one ngtcp2 write call is offered.
struct StreamChunk {
    size_t vecCount = 0;
    uint64_t bytes = 0;
    bool fin = false;     // the chunk ends the stream
    bool hasWork = false; // data or a FIN to write
    bool held = false;    // the rest waits for the handshake (a send without ALLOW_0_RTT)
};

class Stream : public HandleBase, public std::enable_shared_from_this<Stream> {
public:
    enum class Start { Idle, Waiting, Started, Failed };

    Stream(std::shared_ptr<Connection> c, bool uni, bool peer, QUIC_STREAM_CALLBACK_HANDLER h, void* ctx)
        : HandleBase(HandleType::Stream), conn(std::move(c)), unidirectional(uni), peerInitiated(peer),
          handler(h)
    {
        context = ctx;
    }

    const std::shared_ptr<Connection> conn;
    const bool unidirectional;
    const bool peerInitiated;
    std::shared_ptr<Stream> appRef; // dropped by StreamClose
    std::atomic<QUIC_STREAM_CALLBACK_HANDLER> handler;

    // ---- API side (any thread) ----
    int64_t id() const { return id_.load(); }
    // True for the first StreamStart (or START send) only.
    bool claimStart() { return !startRequested_.exchange(true); }
    // True for the first StreamClose only.
    bool claimClose() { return !appClosed_.exchange(true); }
    bool isClosedByApp() const { return appClosed_.load(); }
    // The app ended its send side (FIN or abort): later sends are refused.
    bool isSendEnded() const { return finRequested_.load() || sendAbortRequested_.load(); }
    void noteFinRequested() { finRequested_ = true; }
    void noteSendAbortRequested() { sendAbortRequested_ = true; }
    // Registers an accepted send, so that a teardown racing StreamSend still
    // completes it. False once sends are sealed.
    bool queueSend(SendRequest req);

    // Send priority, 0 (low) to 0xFFFF (high); read by the scheduler each
    // time the stream (re)joins its queue, so a change applies from the
    // next packet on.
    uint16_t priority() const { return priority_.load(std::memory_order_relaxed); }
    void setPriority(uint16_t p) { priority_.store(p, std::memory_order_relaxed); }

    // ---- worker thread: start ----
    Start startState() const { return start_; }
    QUIC_STREAM_START_FLAGS startFlags() const { return startFlags_; }
    // The app asked for the start: from now on it gets this stream's events.
    void requestStart(QUIC_STREAM_START_FLAGS flags);
    void markWaiting() { start_ = Start::Waiting; }
    void markStartFailed() { start_ = Start::Failed; }
    // ngtcp2 gave our stream its id.
    void onOpened(int64_t id);
    // The peer opened this stream; the app still has to take it.
    void onPeerOpened(int64_t id);
    void adopt() { appOwned_ = true; }
    void refuse() { eventsDone_ = true; }
    // A start that will never happen: START_COMPLETE(status), every accepted
    // send completes canceled (the app gets its buffers back), then
    // SHUTDOWN_COMPLETE if the start asked for SHUTDOWN_ON_FAIL, else nothing.
    void failStart(QUIC_STATUS status)
    {
        endStart(status, startFlags_ & QUIC_STREAM_START_FLAG_SHUTDOWN_ON_FAIL);
    }
    // StreamShutdown(ABORT) before the start reached the wire: the start
    // fails ABORTED and SHUTDOWN_COMPLETE follows.
    void abortBeforeStart() { endStart(QUIC_STATUS_ABORTED, true); }

    // ---- worker thread: send ----
    // Moves sends accepted on app threads into the send queue.
    void takeIncomingSends();
    // StreamShutdown(GRACEFUL): a FIN after the queued data. False when the
    // send side already ends.
    bool queueGracefulFin();
    bool hasUnsent() const
    {
        return !sendAborted_ && (sentOffset_ < queuedOffset_ || (finQueued_ && !finSent_));
    }
    // Something ngtcp2 can take now.
    bool isSendable() const { return hasUnsent() && !sendBlocked_ && inNgtcp2_; }
    // True when the stream should join the connection's send queue now.
    bool joinSendQueue();
    void leaveSendQueue() { inSendQueue_ = false; }
    bool isInSendQueue() const { return inSendQueue_; }
    // Fills vecs with unsent data (none when !mayCarryData: no connection
    // credit). earlyOnly: the handshake is not complete, so only sends the app
    // allowed in 0-RTT may go; the first one that is not holds all behind it.
    StreamChunk gatherUnsent(ngtcp2_vec* vecs, size_t maxVecs, bool mayCarryData, bool earlyOnly) const;
    // ngtcp2 took len bytes of a chunk offered with fin.
    void accountSent(uint64_t len, bool fin);
    void markSendBlocked()
    {
        sendBlocked_ = true;
        inSendQueue_ = false;
    }
    // Stream credit arrived; true when the stream was waiting for it.
    bool unblockSend();
    void onAcked(uint64_t offset, uint64_t len);
    // The server rejected our 0-RTT data: ngtcp2 forgot the stream, and
    // every byte goes again from offset 0 on the stream ngtcp2 opens next.
    // Nothing was acknowledged, so every send is still queued and its one
    // SEND_COMPLETE is still to come.
    void restartAfterEarlyDataRejected();
    // Aborts the send direction; false when it was already over.
    bool abortSend();
    // The peer sent STOP_SENDING (code unknown when we learn it from a write).
    void onPeerStopSending(uint64_t code);
    bool isSendAborted() const { return sendAborted_; }
    // No more sends: incoming ones become canceled.
    void sealSends();
    // Seals, cancels every queued send and delivers all SEND_COMPLETEs.
    void cancelAllSends();
    // Withdraws every expiring send past its deadline that has not begun to
    // leave; the sends behind each move up so the stream stays contiguous.
    // Withdrawn sends complete canceled with the next completions. Returns
    // how many were withdrawn.
    size_t withdrawExpired(uint64_t nowNs);
    // Held sends become canceled ones (delivered with the next completions).
    void releaseHeldSends();
    // Delivers SEND_COMPLETE for finished sends, then canceled ones, until a
    // callback ends the stream's events.
    void completeSends();

    // ---- worker thread: receive ----
    // Buffers data from ngtcp2 (early: it came in 0-RTT); false when nobody
    // will read it.
    bool bufferReceived(const uint8_t* data, size_t len, uint64_t offset, bool fin, bool early);
    // Drops everything buffered and stops receiving; returns the bytes dropped
    // (their connection credit goes back to the peer).
    uint64_t clearReceive();
    // Our ABORT_RECEIVE; false when the receive side was already over.
    bool abortReceive(uint64_t& droppedBytes);
    // The peer's RESET_STREAM; returns the bytes dropped.
    uint64_t onPeerReset(uint64_t code);
    bool hasFinReceived() const { return finReceived_; }
    bool isReceiveAborted() const { return recvAborted_; }
    // StreamReceiveComplete after a PENDING receive: false for a duplicate;
    // usedBytes gets the bytes consumed.
    bool completePendingReceive(uint64_t len, uint64_t& usedBytes);
    void setReceiveEnabled(bool enabled) { receiveEnabled_ = enabled; }
    uint64_t consumedOffset() const { return recvConsumed_; }
    // How far past the consumed offset the peer may send (worker thread).
    ReceiveWindow& receiveWindow() { return recvWindow_; }

    // ---- worker thread: life ----
    bool isInNgtcp2() const { return inNgtcp2_; }
    bool isAppOwned() const { return appOwned_; }
    bool eventsDone() const { return eventsDone_; }
    // ngtcp2 forgot the stream; hasAppError: it ended with the peer's code.
    // Returns true when this aborted our send side.
    bool onNgtcp2Closed(bool hasAppError, uint64_t code);
    void forgetNgtcp2()
    {
        inNgtcp2_ = false;
        releaseHeldSends();
    }
    // Delivers what is due: send completions, peer aborts, receives, the end
    // of each direction and, once both are over, SHUTDOWN_COMPLETE. Returns
    // the bytes the app consumed.
    uint64_t pump();
    // The connection ended: sends complete, then SHUTDOWN_COMPLETE.
    void endWithConnection(const CloseInfo& close, bool appCloseInProgress);
    // StreamClose on a live stream (both directions already aborted).
    void endByAppClose();
    // Nothing more is delivered.
    void endSilently();

    QUIC_STATUS indicate(QUIC_STREAM_EVENT& ev);

private:
    void endStart(QUIC_STATUS status, bool shutdownComplete);
    // Every queued send becomes canceled (internal FINs are dropped).
    void cancelQueuedSends();
    // Offers buffered data in RECEIVE events, adding what the app consumed to
    // consumed. False when the app paused (PENDING) or a callback ended
    // receiving: the rest of this pump waits for the next one.
    bool deliverReceives(uint64_t& consumed);
    void deliverPeerAborts();
    void deliverDirectionEnds();
    void finishIfBothSidesDone();
    void deliverShutdownComplete(QUIC_STREAM_EVENT& ev);
    void deliverSendCompletes(std::deque<SendRequest>& list, bool canceled);
    uint64_t consume(uint64_t n);
    bool sendSideDone() const
    {
        if (unidirectional && peerInitiated) return true;
        return sendShutdownDelivered_;
    }
    bool recvSideDone() const
    {
        if (unidirectional && !peerInitiated) return true;
        return peerSendShutdownDelivered_ || peerResetDelivered_ || (recvAborted_ && !peerReset_);
    }

    // API-side requests (any thread).
    std::atomic<bool> startRequested_{false};
    std::atomic<bool> finRequested_{false};
    std::atomic<bool> sendAbortRequested_{false};
    std::atomic<bool> appClosed_{false};
    std::atomic<int64_t> id_{-1};

    // Accepted sends not yet taken by the worker; once sealed, StreamSend
    // refuses new sends.
    std::mutex incomingMutex_;
    std::vector<SendRequest> incomingSends_;
    bool sendsSealed_ = false;

    // start and life
    Start start_ = Start::Idle;
    QUIC_STREAM_START_FLAGS startFlags_ = QUIC_STREAM_START_FLAG_NONE;
    bool appOwned_ = false;   // the app knows about it (START_COMPLETE / PEER_STREAM_STARTED)
    bool inNgtcp2_ = false;   // ngtcp2 still tracks the id
    bool eventsDone_ = false; // nothing more is delivered

    // send direction
    std::deque<SendRequest> sends_;
    size_t firstUnsent_ = 0;                // index in sends_ of the first request not wholly sent
    std::deque<SendRequest> finishedSends_; // SEND_COMPLETE to deliver (Canceled=0)
    std::deque<SendRequest> canceledSends_; // SEND_COMPLETE to deliver (Canceled=1)
    // Canceled by the peer's STOP_SENDING while ngtcp2 still holds parts of
    // them for retransmission: ngtcp2 may read them until the stream closes
    // there (or the connection ends), so the app gets them back only then.
    std::deque<SendRequest> heldSends_;
    uint64_t queuedOffset_ = 0;
    uint64_t sentOffset_ = 0;
    uint64_t ackedOffset_ = 0;
    bool finQueued_ = false;
    bool finSent_ = false;
    bool finAcked_ = false;
    bool sendAborted_ = false;
    bool sendBlocked_ = false; // waiting for stream credit
    bool inSendQueue_ = false;
    std::atomic<uint16_t> priority_{kDefaultStreamPriority};
    bool sendShutdownDelivered_ = false;
    bool peerReceiveAborted_ = false;
    uint64_t peerReceiveAbortCode_ = 0;
    bool peerReceiveAbortDelivered_ = false;

    // receive direction
    std::deque<std::vector<uint8_t>> recvChunks_;
    size_t recvHeadSkip_ = 0;   // bytes of recvChunks_.front() already consumed
    uint64_t recvBuffered_ = 0; // bytes in recvChunks_ past recvHeadSkip_
    uint64_t recvConsumed_ = 0; // stream offset consumed by the app
    ReceiveWindow recvWindow_;
    uint64_t earlyRecvEnd_ = 0; // end of the data that came in 0-RTT
    bool finReceived_ = false;
    uint64_t finalSize_ = 0;
    bool receiveEnabled_ = true;
    bool receivePending_ = false; // a RECEIVE returned PENDING
    uint64_t pendingOffered_ = 0;
    bool finDelivered_ = false;
    bool peerSendShutdownDelivered_ = false;
    bool recvAborted_ = false; // our ABORT_RECEIVE or the peer's reset
    bool peerReset_ = false;
    uint64_t peerResetCode_ = 0;
    bool peerResetDelivered_ = false;
};

} // namespace nalo::transport
