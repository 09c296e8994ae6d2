// Stream: the receive direction (buffering what ngtcp2 hands over, RECEIVE
// events, consumption and receive aborts).
#include "api/stream.h"

#include "common/limits.h"

#include <algorithm>

namespace nalo::transport {

// Chunks are appended in call order and offset does not place them, so data must arrive in stream
// order. With offset 1000, len 200 and fin, finalSize_ becomes 1200; a bare FIN adds no chunk.
bool Stream::bufferReceived(const uint8_t* data, size_t len, uint64_t offset, bool fin, bool early)
{
    if (recvAborted_ || eventsDone_) return false;
    if (early) earlyRecvEnd_ = std::max(earlyRecvEnd_, offset + len);
    if (len) {
        recvChunks_.emplace_back(data, data + len);
        recvBuffered_ += len;
    }
    if (fin) {
        finReceived_ = true;
        finalSize_ = offset + len;
    }
    return true;
}

uint64_t Stream::clearReceive()
{
    const uint64_t dropped = recvBuffered_;
    recvAborted_ = true;
    // A late StreamReceiveComplete then finds nothing pending and consumes nothing.
    receivePending_ = false;
    recvChunks_.clear();
    recvHeadSkip_ = 0;
    recvBuffered_ = 0;
    return dropped;
}

bool Stream::abortReceive(uint64_t& droppedBytes)
{
    if (recvAborted_ || peerSendShutdownDelivered_ || (unidirectional && !peerInitiated)) return false;
    droppedBytes = clearReceive();
    return true;
}

uint64_t Stream::onPeerReset(uint64_t code)
{
    // A repeated reset, or one after the app has consumed through the FIN, changes nothing. After
    // our own abort it is still recorded, and the receive side then counts as done only once the
    // reset is delivered.
    if (peerReset_ || finDelivered_) return 0;
    peerReset_ = true;
    peerResetCode_ = code;
    return clearReceive();
}

// With chunks of 100 and 50 bytes and 30 already skipped, consuming 90 takes 70 from the first,
// drops it, and leaves recvHeadSkip_ at 20 in the second.
uint64_t Stream::consume(uint64_t n)
{
    uint64_t left = n;
    while (left > 0 && !recvChunks_.empty()) {
        auto& front = recvChunks_.front();
        const uint64_t avail = front.size() - recvHeadSkip_;
        const uint64_t take = std::min(avail, left);
        recvHeadSkip_ += size_t(take);
        left -= take;
        if (recvHeadSkip_ == front.size()) {
            recvChunks_.pop_front();
            recvHeadSkip_ = 0;
        }
    }
    const uint64_t used = n - left;
    recvBuffered_ -= used;
    recvConsumed_ += used;
    return used;
}

bool Stream::deliverReceives(uint64_t& consumedTotal)
{
    // Offer everything buffered, and the FIN once all before it is consumed.
    while (!eventsDone_ && !recvAborted_ && receiveEnabled_ && !receivePending_ &&
           (recvBuffered_ > 0 || (finReceived_ && !finDelivered_ && recvConsumed_ == finalSize_))) {
        QUIC_BUFFER bufs[kMaxReceiveBuffers];
        uint32_t count = 0;
        uint64_t offered = 0;
        size_t skip = recvHeadSkip_;
        for (auto& chunk : recvChunks_) {
            if (count == kMaxReceiveBuffers) break;
            bufs[count].Buffer = chunk.data() + skip;
            bufs[count].Length = uint32_t(chunk.size() - skip);
            offered += bufs[count].Length;
            ++count;
            skip = 0;
        }
        // False when the buffer limit left some chunks out, as offered then stops short of
        // finalSize_.
        const bool fin = finReceived_ && recvConsumed_ + offered == finalSize_;
        QUIC_STREAM_EVENT ev{};
        ev.Type = QUIC_STREAM_EVENT_RECEIVE;
        ev.RECEIVE.AbsoluteOffset = recvConsumed_;
        ev.RECEIVE.TotalBufferLength = offered;
        ev.RECEIVE.Buffers = count ? bufs : nullptr;
        ev.RECEIVE.BufferCount = count;
        ev.RECEIVE.Flags = fin ? QUIC_RECEIVE_FLAG_FIN : QUIC_RECEIVE_FLAG_NONE;
        // Some of these bytes came in 0-RTT: the app may treat them as replayable.
        if (recvConsumed_ < earlyRecvEnd_)
            ev.RECEIVE.Flags = QUIC_RECEIVE_FLAGS(ev.RECEIVE.Flags | QUIC_RECEIVE_FLAG_0_RTT);
        const QUIC_STATUS st = indicate(ev);
        // The callback may have aborted or closed the stream, which frees the chunks. Those bytes
        // were already counted as dropped, so they must not be consumed too.
        if (eventsDone_ || recvAborted_) return false;
        if (st == QUIC_STATUS_PENDING) {
            // The offered bytes stay buffered for the app; chunks appended meanwhile do not move
            // them, as a deque keeps its elements in place when growing at the end.
            receivePending_ = true;
            pendingOffered_ = offered;
            return false;
        }
        uint64_t consumed = std::min<uint64_t>(ev.RECEIVE.TotalBufferLength, offered);
        if (QUIC_FAILED(st)) consumed = 0;
        if (fin && consumed == offered) finDelivered_ = true;
        consumedTotal += consume(consumed);
        // CONTINUE skips the pause below: after taking 200 of 500 bytes the app is offered the
        // other 300 at once.
        if (st == QUIC_STATUS_CONTINUE) continue;
        if (consumed < offered) {
            // A partial consume pauses RECEIVE until StreamReceiveSetEnabled.
            receiveEnabled_ = false;
            break;
        }
    }
    return true;
}

bool Stream::completePendingReceive(uint64_t len, uint64_t& usedBytes)
{
    if (!receivePending_ || eventsDone_) return false; // duplicates are ignored
    receivePending_ = false;
    // Capped by what was offered, not by what is buffered: if 500 bytes were offered and 300 more
    // arrived since, a len of 800 consumes 500.
    const uint64_t consumed = std::min(len, pendingOffered_);
    // Worked out before consume moves recvConsumed_, which the sum starts from.
    const bool fin = finReceived_ && recvConsumed_ + pendingOffered_ == finalSize_;
    if (fin && consumed == pendingOffered_) finDelivered_ = true;
    usedBytes = consume(consumed);
    if (consumed < pendingOffered_) receiveEnabled_ = false;
    return true;
}

} // namespace nalo::transport
