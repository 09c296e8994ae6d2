// The datagrams a connection was asked to send, from DatagramSend to their
// final DATAGRAM_SEND_STATE_CHANGED. A send waits in the queue (for at most
// kMaxDatagramQueueDelayNs, else it is canceled), is written into a packet
// (SENT), and is then acknowledged, or suspected lost (by ngtcp2, or by us
// when no acknowledgement came in time) and then acknowledged after all or
// discarded. Every accepted send gets exactly one final state; the state
// changes collect as notices the connection delivers as events. Times are
// in ns; ptoNs is the connection's current probe timeout.
//
// accept() runs on any thread; everything else on the connection's worker.
#pragma once

#include <msquic.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace nalo::transport {

struct QueuedDatagram {
    uint64_t id = 0; // handed to ngtcp2, which names it in ack and loss callbacks
    std::vector<uint8_t> bytes;
    void* clientContext = nullptr;
    uint64_t queuedAtNs = 0;
    bool priority = false; // QUIC_SEND_FLAG_DGRAM_PRIORITY: ahead of the others
};

struct DatagramNotice {
    void* clientContext;
    QUIC_DATAGRAM_SEND_STATE state;
};

class DatagramSender {
public:
    // ---- any thread ----
    // Registers a send (its own copy of the bytes); false once sealed.
    bool accept(std::vector<uint8_t> bytes, void* clientContext, bool priority, uint64_t nowNs);

    // ---- worker thread ----
    // Moves sends accepted on app threads into the queue; past the queue's
    // cap the oldest are canceled.
    void takeIncoming();
    // The next datagram to write; null when none is queued.
    const QueuedDatagram* next() const { return queue_.empty() ? nullptr : &queue_.front(); }
    // ngtcp2 put next() into a packet.
    void markNextSent(uint64_t nowNs, uint64_t ptoNs);
    // next() can never leave (too large for the path or the peer, or the
    // peer takes no datagrams).
    void cancelNext();
    // Cancels every queued datagram longer than maxLength.
    void cancelLongerThan(size_t maxLength);
    void cancelQueued();
    void onAcked(uint64_t id);
    void onLost(uint64_t id, uint64_t nowNs, uint64_t ptoNs);
    // Cancels what waited too long, suspects what went unacknowledged too
    // long and discards losses nobody acknowledged.
    void expire(uint64_t nowNs, uint64_t ptoNs);
    // When expire() next has work; UINT64_MAX when never.
    uint64_t nextDeadline() const;
    // The connection ended: later sends are refused, queued ones are
    // canceled and those on the wire discarded.
    void endAll();
    bool hasNotices() const { return !notices_.empty(); }
    // The oldest state change not yet delivered; false when none.
    bool popNotice(DatagramNotice& out);

private:
    struct InFlight {
        void* clientContext = nullptr;
        uint64_t discardAtNs = UINT64_MAX; // set once suspected lost
    };
    void notify(void* clientContext, QUIC_DATAGRAM_SEND_STATE state);
    // Cancels the queued datagrams the predicate picks, keeping the order.
    template <class Predicate>
    void cancelWhere(Predicate cancels);
    void suspect(std::map<uint64_t, InFlight>::iterator it, uint64_t nowNs, uint64_t ptoNs);
    void enqueue(QueuedDatagram d);

    std::mutex incomingMutex_;
    std::vector<QueuedDatagram> incoming_; // guarded by incomingMutex_
    uint64_t nextId_ = 0;                  // guarded by incomingMutex_
    bool sealed_ = false;                  // guarded by incomingMutex_

    std::deque<QueuedDatagram> queue_; // priority ones first, each part in send order
    size_t priorityCount_ = 0;         // queue_'s leading priority datagrams
    std::map<uint64_t, InFlight> inFlight_;
    // (time, id) in the order they were written and suspected: when an
    // unacknowledged one becomes suspect, and when a suspect is discarded.
    // An entry whose datagram was settled meanwhile is skipped.
    std::deque<std::pair<uint64_t, uint64_t>> sent_;
    std::deque<std::pair<uint64_t, uint64_t>> suspects_;
    std::deque<DatagramNotice> notices_;
};

} // namespace nalo::transport
