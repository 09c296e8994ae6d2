// What every connection and stream of one media server shares: the API table,
// the log, the byte counts and the register of live connections (which the
// server needs to close them all when it stops).
#pragma once

#include "channelStatsBook.h"
#include "mediaServer.h"
#include "serverLog.h"

#include <msquic.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

namespace nalo::tools {

class EchoConnection;

class ConnectionRegister {
public:
    void add(EchoConnection* connection);
    // Called by a connection at its last event, before its handle is closed,
    // so that shutdownAll never touches a closed handle.
    void remove(EchoConnection* connection);
    // Starts a graceful shutdown of every live connection.
    void shutdownAll(const QUIC_API_TABLE* api);
    // Waits until no connection is live; false when timeout passed first.
    template <class Duration>
    bool waitEmpty(Duration timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return emptied_.wait_for(lock, timeout, [this] { return live_.empty(); });
    }
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable emptied_;
    std::set<EchoConnection*> live_;
};

struct ServerShared {
    const QUIC_API_TABLE* api = nullptr;
    ServerLog log{"nalo-media-server", false};
    ChannelStatsBook stats;
    ConnectionRegister connections;
    std::atomic<uint64_t> nextConnectionId{1};
    std::atomic<uint64_t> resumedHandshakes{0};
    std::atomic<size_t> liveStreams{0}; // EchoStream objects in existence
    PayloadObserver onPayload;          // set before the listener starts
};

} // namespace nalo::tools
