// A stream handle and its per-direction state. The app-visible flags are
// atomics checked synchronously by the API; everything else is touched only
// on the connection's worker thread.
#pragma once

#include "api/handle.h"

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
    bool internal = false; // a graceful-shutdown FIN: no SEND_COMPLETE
};

class Stream : public HandleBase, public std::enable_shared_from_this<Stream> {
public:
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

    // API-side flags (any thread).
    std::atomic<bool> startRequested{false};
    std::atomic<bool> finRequested{false};
    std::atomic<bool> sendAbortRequested{false};
    std::atomic<bool> appClosed{false};
    std::atomic<bool> shutdownRequested{false};
    std::atomic<int64_t> id{-1};
    std::atomic<bool> complete{false}; // SHUTDOWN_COMPLETE delivered

    // Accepted sends not yet taken by the worker. Registered synchronously so
    // that a teardown racing a StreamSend still cancels (and completes) it;
    // once sealed, StreamSend refuses new sends.
    std::mutex incomingMutex;
    std::vector<SendRequest> incomingSends;
    bool sendsSealed = false;

    // ---- worker-side state ----
    enum class Start { Idle, Waiting, Started, Failed };
    Start start = Start::Idle;
    QUIC_STREAM_START_FLAGS startFlags = QUIC_STREAM_START_FLAG_NONE;
    bool appOwned = false;   // the app knows about it (START_COMPLETE / PEER_STREAM_STARTED)
    bool inNgtcp2 = false;   // ngtcp2 still tracks the id
    bool eventsDone = false; // nothing more is delivered

    // send direction
    std::deque<SendRequest> sends;
    std::vector<SendRequest> finishedSends; // SEND_COMPLETE to deliver (Canceled=0)
    std::vector<SendRequest> canceledSends; // SEND_COMPLETE to deliver (Canceled=1)
    uint64_t queuedOffset = 0;
    uint64_t sentOffset = 0;
    uint64_t ackedOffset = 0;
    bool finQueued = false;
    bool finSent = false;
    bool finAcked = false;
    bool sendAborted = false;
    bool sendBlocked = false; // waiting for stream credit
    bool inSendQueue = false;
    bool sendShutdownDelivered = false;
    bool peerReceiveAborted = false;
    uint64_t peerReceiveAbortCode = 0;
    bool peerReceiveAbortDelivered = false;

    // receive direction
    std::deque<std::vector<uint8_t>> recvChunks;
    size_t recvHeadSkip = 0;   // bytes of recvChunks.front() already consumed
    uint64_t recvBuffered = 0; // bytes in recvChunks past recvHeadSkip
    uint64_t recvConsumed = 0; // stream offset consumed by the app
    bool finReceived = false;
    uint64_t finalSize = 0;
    bool receiveEnabled = true;
    bool receivePending = false; // a RECEIVE returned PENDING
    uint64_t pendingOffered = 0;
    bool finDelivered = false;
    bool peerSendShutdownDelivered = false;
    bool recvAborted = false; // our ABORT_RECEIVE or the peer's reset
    bool peerReset = false;
    uint64_t peerResetCode = 0;
    bool peerResetDelivered = false;

    bool sendSideDone() const
    {
        if (unidirectional && peerInitiated) return true;
        return sendShutdownDelivered;
    }
    bool recvSideDone() const
    {
        if (unidirectional && !peerInitiated) return true;
        return peerSendShutdownDelivered || peerResetDelivered || (recvAborted && !peerReset);
    }
    bool hasUnsent() const { return !sendAborted && (sentOffset < queuedOffset || (finQueued && !finSent)); }

    QUIC_STATUS indicate(QUIC_STREAM_EVENT& ev);
};

} // namespace nalo::transport
