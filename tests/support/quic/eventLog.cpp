/*
 * Collects events from any thread in one list and lets tests block until that list meets a
 * condition. Recording appends under the mutex and wakes the waiters; readers take the same mutex
 * and return copies, so a result does not change as more events arrive. The waits build on each
 * other, from one event to a count to a free predicate over the whole log. Owners are only
 * compared as addresses, never dereferenced.
 */
#include "tests/support/quic/eventLog.h"

#include <algorithm>
#include <sstream>

namespace nalo::testsupport {

void EventLog::record(RecordedEvent event)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Numbered under the same lock as the append, so the numbers rise in list order. They
        // start at 1 and replace whatever the caller had set.
        event.seq = nextSeq_++;
        events_.push_back(std::move(event));
    }
    // Wakes all waiters because each may wait for something else. The lock is already released, so
    // a woken thread need not block on it again.
    changed_.notify_all();
}

std::vector<RecordedEvent> EventLog::all() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<RecordedEvent> EventLog::of(const void* owner) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RecordedEvent> out;
    std::copy_if(events_.begin(), events_.end(), std::back_inserter(out),
                 [owner](const RecordedEvent& e) { return e.owner == owner; });
    return out;
}

std::vector<uint32_t> EventLog::typesOf(const void* owner) const
{
    std::vector<uint32_t> types;
    // of() takes the mutex itself. Locking it here as well would deadlock, as std::mutex is not
    // recursive.
    for (const RecordedEvent& e : of(owner)) types.push_back(e.type);
    return types;
}

size_t EventLog::count(const void* owner, uint32_t type) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const RecordedEvent& e) {
        // The owner is needed to tell events apart: type 0 is CONNECTED for a connection but
        // START_COMPLETE for a stream.
        return e.owner == owner && e.type == type;
    }));
}

RecordedEvent EventLog::first(const void* owner, uint32_t type) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const RecordedEvent& e : events_) {
        if (e.owner == owner && e.type == type) return e;
    }
    // Recognizable by seq 0, which no recorded event has.
    return {};
}

bool EventLog::waitUntil(const Predicate& predicate, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before the first sleep, so events recorded earlier count, and again
    // after each wakeup. It runs with the mutex held and must not call this log's methods, or it
    // would deadlock.
    return changed_.wait_for(lock, timeout, [&] { return predicate(events_); });
}

bool EventLog::waitFor(const void* owner, uint32_t type, std::chrono::milliseconds timeout) const
{
    return waitForCount(owner, type, 1, timeout);
}

bool EventLog::waitForCount(const void* owner, uint32_t type, size_t n,
                            std::chrono::milliseconds timeout) const
{
    // Counts from the start of the log, not from this call: to wait for a second event of a type,
    // pass 2. With n = 0 it holds at once.
    return waitUntil(
        [&](const std::vector<RecordedEvent>& events) {
            return static_cast<size_t>(
                       std::count_if(events.begin(), events.end(), [&](const RecordedEvent& e) {
                           return e.owner == owner && e.type == type;
                       })) >= n;
        },
        timeout);
}

std::string connectionEventName(uint32_t type)
{
    // Indexed by the enum value, so the order must follow msquic's numbering. Values past the
    // table are printed as numbers: 16 gives "conn#16".
    static const char* const names[] = {"CONNECTED",
                                        "SHUTDOWN_INITIATED_BY_TRANSPORT",
                                        "SHUTDOWN_INITIATED_BY_PEER",
                                        "SHUTDOWN_COMPLETE",
                                        "LOCAL_ADDRESS_CHANGED",
                                        "PEER_ADDRESS_CHANGED",
                                        "PEER_STREAM_STARTED",
                                        "STREAMS_AVAILABLE",
                                        "PEER_NEEDS_STREAMS",
                                        "IDEAL_PROCESSOR_CHANGED",
                                        "DATAGRAM_STATE_CHANGED",
                                        "DATAGRAM_RECEIVED",
                                        "DATAGRAM_SEND_STATE_CHANGED",
                                        "RESUMED",
                                        "RESUMPTION_TICKET_RECEIVED",
                                        "PEER_CERTIFICATE_RECEIVED"};
    return type < sizeof names / sizeof names[0] ? names[type] : "conn#" + std::to_string(type);
}

std::string streamEventName(uint32_t type)
{
    // Same indexing rule as for connections; 11 is the first value without a name and gives
    // "stream#11".
    static const char* const names[] = {
        "START_COMPLETE",         "RECEIVE",           "SEND_COMPLETE",
        "PEER_SEND_SHUTDOWN",     "PEER_SEND_ABORTED", "PEER_RECEIVE_ABORTED",
        "SEND_SHUTDOWN_COMPLETE", "SHUTDOWN_COMPLETE", "IDEAL_SEND_BUFFER_SIZE",
        "PEER_ACCEPTED",          "CANCEL_ON_LOSS"};
    return type < sizeof names / sizeof names[0] ? names[type] : "stream#" + std::to_string(type);
}

std::string describe(const std::vector<RecordedEvent>& events)
{
    std::ostringstream out;
    for (const RecordedEvent& e : events) {
        out << "  #" << e.seq << ' ' << e.owner << ' '
            << (e.source == Source::Stream ? streamEventName(e.type) : connectionEventName(e.type));
        // Zero values are left out to keep the lines short, so a missing status or error means 0.
        if (e.status != 0) out << " status=" << e.status;
        if (e.errorCode != 0) out << " error=" << e.errorCode;
        if (e.appCloseInProgress) out << " appClose";
        out << '\n';
    }
    return out.str();
}

} // namespace nalo::testsupport
