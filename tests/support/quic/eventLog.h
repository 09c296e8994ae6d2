// Thread-safe record of the events the transport delivers, so tests can wait
// for and then read them as sequences.
#pragma once

#include <msquic.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace nalo::testsupport {

// Every wait in the suite is bounded; this is the default bound for events
// that should arrive within a few loopback round trips.
constexpr std::chrono::milliseconds kEventTimeout{5000};

enum class Source { Listener, Connection, Stream };

// A copy of one event, taken inside the callback (payload pointers die with it).
struct RecordedEvent {
    uint64_t seq = 0;            // global order of arrival
    const void* owner = nullptr; // the test wrapper the event belongs to
    Source source = Source::Connection;
    uint32_t type = 0; // QUIC_CONNECTION_EVENT_TYPE / QUIC_STREAM_EVENT_TYPE value
    QUIC_STATUS status = 0;
    uint64_t errorCode = 0;
    uint64_t id = 0;
    uint64_t offset = 0;
    bool sessionResumed = false;
    bool appCloseInProgress = false;
    bool handshakeCompleted = false;
    bool connectionShutdown = false;
    bool connectionShutdownByApp = false;
    bool connectionClosedRemotely = false;
    bool canceled = false;
    bool graceful = false;
    bool fin = false;
    uint32_t flags = 0; // PEER_STREAM_STARTED: open flags; RECEIVE, DATAGRAM_RECEIVED: receive flags
    // DATAGRAM_STATE_CHANGED
    bool datagramSendEnabled = false;
    uint16_t datagramMaxSendLength = 0;
    // DATAGRAM_SEND_STATE_CHANGED (with clientContext)
    QUIC_DATAGRAM_SEND_STATE datagramSendState = QUIC_DATAGRAM_SEND_UNKNOWN;
    void* clientContext = nullptr;
    std::string bytes;          // ALPN, ticket, resumption state, received data or an address
    std::string serverName;     // NEW_CONNECTION: the client's SNI, if any
    std::string clientAlpnList; // NEW_CONNECTION: the client's ALPN list in TLS wire format
};

class EventLog {
public:
    using Predicate = std::function<bool(const std::vector<RecordedEvent>&)>;

    void record(RecordedEvent event);

    std::vector<RecordedEvent> all() const;
    std::vector<RecordedEvent> of(const void* owner) const;
    std::vector<uint32_t> typesOf(const void* owner) const;
    size_t count(const void* owner, uint32_t type) const;
    bool has(const void* owner, uint32_t type) const { return count(owner, type) > 0; }
    // The first event of that type for the owner; a default event if none.
    RecordedEvent first(const void* owner, uint32_t type) const;

    // Waits until the predicate holds over the whole log; false on timeout.
    bool waitUntil(const Predicate& predicate, std::chrono::milliseconds timeout = kEventTimeout) const;
    bool waitFor(const void* owner, uint32_t type, std::chrono::milliseconds timeout = kEventTimeout) const;
    bool waitForCount(const void* owner, uint32_t type, size_t n,
                      std::chrono::milliseconds timeout = kEventTimeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    uint64_t nextSeq_ = 1;
};

// Readable names for failure messages.
std::string connectionEventName(uint32_t type);
std::string streamEventName(uint32_t type);
std::string describe(const std::vector<RecordedEvent>& events);

} // namespace nalo::testsupport
