/*
 * Carries each datagram through three stages, all keyed by the id given at acceptance. App threads
 * append to a list under a mutex; the worker swaps that list out and merges it into a queue with
 * priority datagrams in front. Once the front one is written, only its context and deadlines
 * remain, until an acknowledgement, a loss report or a timer settles it. State changes are
 * recorded as notices along the way, to be popped separately.
 */
#include "api/datagramSender.h"

#include "common/limits.h"

#include <algorithm>

namespace nalo::transport {

// The sealed check, the id and the append share one lock, so ids follow list order and endAll()
// either finds a send in the list or has it refused here.
bool DatagramSender::accept(std::vector<uint8_t> bytes, void* clientContext, bool priority, uint64_t nowNs)
{
    std::lock_guard<std::mutex> lock(incomingMutex_);
    if (sealed_) return false;
    QueuedDatagram d;
    d.id = nextId_++;
    d.bytes = std::move(bytes);
    d.clientContext = clientContext;
    d.queuedAtNs = nowNs;
    d.priority = priority;
    incoming_.push_back(std::move(d));
    return true;
}

void DatagramSender::takeIncoming()
{
    std::vector<QueuedDatagram> batch;
    {
        std::lock_guard<std::mutex> lock(incomingMutex_);
        batch.swap(incoming_);
    }
    for (auto& d : batch) enqueue(std::move(d));
}

void DatagramSender::enqueue(QueuedDatagram d)
{
    if (d.priority) {
        // Goes behind the earlier priority datagrams: with 2 priority and 3 ordinary ones queued,
        // the new one lands at index 2.
        queue_.insert(queue_.begin() + std::ptrdiff_t(priorityCount_), std::move(d));
        ++priorityCount_;
    } else {
        queue_.push_back(std::move(d));
    }
    // Checked after every insert, so the queue is at most one over and a single removal is enough.
    // An ordinary datagram arriving at a queue full of priority ones is itself the one canceled.
    if (queue_.size() <= kMaxQueuedDatagrams) return;
    // The oldest ordinary datagram goes first; priority ones only when
    // nothing else is left to drop.
    auto oldest =
        priorityCount_ < queue_.size() ? queue_.begin() + std::ptrdiff_t(priorityCount_) : queue_.begin();
    if (oldest->priority) --priorityCount_;
    notify(oldest->clientContext, QUIC_DATAGRAM_SEND_CANCELED);
    queue_.erase(oldest);
}

void DatagramSender::markNextSent(uint64_t nowNs, uint64_t ptoNs)
{
    QueuedDatagram& d = queue_.front();
    inFlight_[d.id] = InFlight{d.clientContext, UINT64_MAX};
    // The deadline is fixed with the probe timeout of this moment; later changes to it do not move
    // the entry.
    sent_.emplace_back(nowNs + kDatagramUnackedSuspectPtos * ptoNs, d.id);
    notify(d.clientContext, QUIC_DATAGRAM_SEND_SENT);
    if (d.priority) --priorityCount_;
    queue_.pop_front();
}

void DatagramSender::cancelNext()
{
    QueuedDatagram& d = queue_.front();
    notify(d.clientContext, QUIC_DATAGRAM_SEND_CANCELED);
    if (d.priority) --priorityCount_;
    queue_.pop_front();
}

template <class Predicate>
void DatagramSender::cancelWhere(Predicate cancels)
{
    // Rebuilds the queue in one pass and recounts the priority part, since the predicate may pick
    // from both parts.
    std::deque<QueuedDatagram> kept;
    size_t keptPriority = 0;
    for (auto& d : queue_) {
        if (cancels(d)) {
            notify(d.clientContext, QUIC_DATAGRAM_SEND_CANCELED);
            continue;
        }
        if (d.priority) ++keptPriority;
        kept.push_back(std::move(d));
    }
    queue_.swap(kept);
    priorityCount_ = keptPriority;
}

void DatagramSender::cancelLongerThan(size_t maxLength)
{
    cancelWhere([maxLength](const QueuedDatagram& d) { return d.bytes.size() > maxLength; });
}

void DatagramSender::cancelQueued()
{
    for (auto& d : queue_) notify(d.clientContext, QUIC_DATAGRAM_SEND_CANCELED);
    queue_.clear();
    priorityCount_ = 0;
}

void DatagramSender::onAcked(uint64_t id)
{
    auto it = inFlight_.find(id);
    if (it == inFlight_.end()) return; // already given up on
    // A set discard time means LOST_SUSPECT was already reported, so this acknowledgement counts
    // as spurious.
    const bool suspected = it->second.discardAtNs != UINT64_MAX;
    notify(it->second.clientContext,
           suspected ? QUIC_DATAGRAM_SEND_ACKNOWLEDGED_SPURIOUS : QUIC_DATAGRAM_SEND_ACKNOWLEDGED);
    // Must precede the trimming below, which takes an id missing from the map as settled. With 5,
    // 6, 7 written, an ack of 6 trims nothing; a following ack of 5 removes both heads.
    inFlight_.erase(it);
    // Acknowledgements come mostly in send order: settled heads need no wakeup.
    while (!sent_.empty() && inFlight_.count(sent_.front().second) == 0) sent_.pop_front();
}

void DatagramSender::onLost(uint64_t id, uint64_t nowNs, uint64_t ptoNs)
{
    auto it = inFlight_.find(id);
    // A repeated loss report neither postpones the discard nor notifies twice.
    if (it == inFlight_.end() || it->second.discardAtNs != UINT64_MAX) return;
    suspect(it, nowNs, ptoNs);
}

void DatagramSender::suspect(std::map<uint64_t, InFlight>::iterator it, uint64_t nowNs, uint64_t ptoNs)
{
    it->second.discardAtNs = nowNs + kDatagramLostDiscardPtos * ptoNs;
    suspects_.emplace_back(it->second.discardAtNs, it->first);
    notify(it->second.clientContext, QUIC_DATAGRAM_SEND_LOST_SUSPECT);
}

void DatagramSender::expire(uint64_t nowNs, uint64_t ptoNs)
{
    if (nextDeadline() > nowNs) return;
    // The bound is inclusive to match nextDeadline(): a wakeup exactly at the deadline already
    // cancels.
    cancelWhere(
        [nowNs](const QueuedDatagram& d) { return nowNs - d.queuedAtNs >= kMaxDatagramQueueDelayNs; });
    while (!sent_.empty() && sent_.front().first <= nowNs) {
        auto it = inFlight_.find(sent_.front().second);
        sent_.pop_front();
        // ngtcp2 probes only for packets with frames it retransmits: one
        // that carried nothing but datagrams is never declared lost when no
        // later packet is acknowledged.
        if (it != inFlight_.end() && it->second.discardAtNs == UINT64_MAX) suspect(it, nowNs, ptoNs);
    }
    while (!suspects_.empty() && suspects_.front().first <= nowNs) {
        auto it = inFlight_.find(suspects_.front().second);
        suspects_.pop_front();
        if (it == inFlight_.end()) continue; // acknowledged after all
        notify(it->second.clientContext, QUIC_DATAGRAM_SEND_LOST_DISCARDED);
        inFlight_.erase(it);
    }
}

uint64_t DatagramSender::nextDeadline() const
{
    uint64_t at = UINT64_MAX;
    // Each part of the queue is in send order: its first is its oldest.
    if (priorityCount_ > 0) at = queue_.front().queuedAtNs + kMaxDatagramQueueDelayNs;
    // The front alone is not enough: a priority datagram queued at 50 can stand before an ordinary
    // one queued at 20, whose deadline comes first.
    if (priorityCount_ < queue_.size())
        at = std::min(at, queue_[priorityCount_].queuedAtNs + kMaxDatagramQueueDelayNs);
    if (!sent_.empty()) at = std::min(at, sent_.front().first);
    if (!suspects_.empty()) at = std::min(at, suspects_.front().first);
    return at;
}

void DatagramSender::endAll()
{
    std::vector<QueuedDatagram> batch;
    {
        std::lock_guard<std::mutex> lock(incomingMutex_);
        sealed_ = true;
        batch.swap(incoming_);
    }
    cancelQueued();
    for (auto& d : batch) notify(d.clientContext, QUIC_DATAGRAM_SEND_CANCELED);
    // Suspected datagrams are still in this map, so they too get their final state here, once.
    for (auto& kv : inFlight_) notify(kv.second.clientContext, QUIC_DATAGRAM_SEND_LOST_DISCARDED);
    inFlight_.clear();
    sent_.clear();
    suspects_.clear();
}

bool DatagramSender::popNotice(DatagramNotice& out)
{
    if (notices_.empty()) return false;
    out = notices_.front();
    notices_.pop_front();
    return true;
}

void DatagramSender::notify(void* clientContext, QUIC_DATAGRAM_SEND_STATE state)
{
    // Only records the change; no app code runs here, so callers can notify while iterating over
    // their containers.
    notices_.push_back(DatagramNotice{clientContext, state});
}

} // namespace nalo::transport
