// Connection: the service loop and event delivery. Events raised inside
// ngtcp2 calls are queued and handed to the app here, after ngtcp2 returns,
// so app callbacks may call back into the API.
#include "api/connection.h"

#include "common/clock.h"
#include "common/limits.h"

namespace nalo::transport {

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
    for (int round = 0; round < kMaxServiceRounds; ++round) {
        needFlush_ = false;
        if (fallbackPending_) fallBackToValidatedPath();
        if (startsPending_ && canOpenStreams()) tryStartStreams();
        // Sends past their age leave the queue before the writer sees them.
        if (sendExpiries_.nextDeadline() != kNever) sendExpiries_.expire(nowNs());
        writeLoop();
        updateDatagramState(); // the path's packets may have grown
        noteInFlight();
        deliverAll();
        if (!needFlush_ || dead_) return;
    }
    // Rounds ran out with work left (an app that keeps queueing from its
    // callbacks): finish it on a later turn rather than leave it waiting for
    // the next packet or timer.
    if (needFlush_ && !dead_) post([](Connection&) {});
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
        if (datagrams_.hasNotices()) {
            deliverDatagramNotices();
            progressed = true;
        }
        if (dead_) break;
        if (pumpStreams()) progressed = true;
        if (dead_) break;
        if (isClosing() && !streamsTornDown_) {
            tearDownStreams(false);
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

void Connection::forgetStream(Stream& s)
{
    if (s.isInSendQueue()) {
        sendQueue_.remove(&s);
        s.leaveSendQueue();
    }
    streams_.erase(s.id());
}

bool Connection::pumpStreams()
{
    bool progressed = false;
    std::vector<std::shared_ptr<Stream>> live;
    live.reserve(streams_.size());
    for (auto& kv : streams_) live.push_back(kv.second);
    for (auto& s : live) {
        if (dead_) break;
        const bool wasDone = s->eventsDone();
        const uint64_t consumedBefore = s->consumedOffset();
        returnCredit(*s, s->pump());
        if (s->consumedOffset() != consumedBefore || s->eventsDone() != wasDone) progressed = true;
        if (s->eventsDone() && !s->isInNgtcp2()) forgetStream(*s);
    }
    return progressed;
}

} // namespace nalo::transport
