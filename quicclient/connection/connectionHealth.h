#pragma once

// Connection health: the state a connection is in, the reason of the last
// failure, and the delivery of state changes to the application.
//
// ConnectionHealth is the client-wide record. Each connection the client
// makes posts its changes to it under a generation number; only the current
// connection's changes count, so a replaced connection winding down never
// overwrites the state of the one that replaced it. Changes are handed to the
// state callback one at a time, in the order they happened, and never while a
// lock of the library is held: a thread that posts a change delivers the
// queue itself unless another thread is already delivering, in which case
// that thread picks the change up. No thread ever waits for a delivery,
// except stop().

#include <msquic.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quicclient/export.h"

namespace quicclient::client {

enum class ConnectionState {
    Idle,         // no connection started yet
    Connecting,   // started; handshake or resumption ticket still to come
    Connected,    // handshake done and resumption ticket issued (isConnected() is true)
    Reconnecting, // a lost connection is being replaced (only with a reconnect policy)
    Failed,       // ended by the network, the server or the handshake; see lastFailure()
    Closed,       // ended by the application (closeConnections, a later connect, destruction)
};

// "idle", "connecting", ...: for logs and tools.
NALO_EXPORT const char* connectionStateName(ConnectionState state);

// Why a connection failed.
struct ConnectionFailure {
    // The transport's status: QUIC_STATUS_ABORTED when the server closed the
    // connection, the status of the transport's shutdown otherwise.
    QUIC_STATUS status = QUIC_STATUS_SUCCESS;
    // The server's application error code when it closed the connection, or
    // the QUIC wire error code of a transport close (0x100 + TLS alert for a
    // handshake failure), when there is one.
    std::optional<uint64_t> errorCode;
    bool closedByPeer = false;
    // A short text a person can act on, e.g. "connection refused"; empty when
    // nothing has failed.
    std::string reason;
};

// Called once per state change with the new state and, for Failed, the
// failure (an empty failure otherwise).
using ConnectionStateCallback = std::function<void(ConnectionState, const ConnectionFailure&)>;

// Called when one channel stops working while its connection lives on (the
// server reset it or stopped reading it, or it received more than the
// accumulation limit), with the channel's name and what happened.
using ChannelErrorCallback = std::function<void(const std::string& channel, const ConnectionFailure&)>;

class NALO_EXPORT ConnectionHealth {
public:
    using Generation = uint64_t;

    // Makes a new connection the current one and returns its generation.
    Generation beginConnection();
    // Records a change of the connection of generation g, if it is current,
    // and queues it for the callback. Never calls the callback itself; the
    // caller runs deliver() once it holds no lock.
    void post(Generation g, ConnectionState state, const ConnectionFailure* failure);
    // Hands queued changes to the callback unless another thread is doing so
    // or a DeferredDelivery is active.
    void deliver();

    ConnectionState state() const { return state_.load(); }
    ConnectionFailure lastFailure() const;
    // Waits until the current connection is Connected (true) or has ended,
    // Failed or Closed (false), at most timeout; false at once when none was
    // started. Woken by each recorded change, not by polling; it does not
    // wait for the callback to have heard of the change.
    bool waitUsable(std::chrono::milliseconds timeout);
    void setCallback(ConnectionStateCallback callback);
    // A channel of the connection of generation g failed: recorded as the
    // last failure (if g is current) and handed to the channel error
    // callback on the calling thread. Call with no lock of the library held.
    void reportChannelFailure(Generation g, const std::string& channel, const ConnectionFailure& failure);
    void setChannelErrorCallback(ChannelErrorCallback callback);
    // No callback after this returns (it waits for one under way, unless
    // called from inside the callback).
    void stop();

    // Holds deliveries back while it lives (a caller that must keep a lock
    // across a change), then delivers what was queued.
    class DeferredDelivery {
    public:
        explicit DeferredDelivery(ConnectionHealth& health);
        ~DeferredDelivery();
        DeferredDelivery(const DeferredDelivery&) = delete;
        DeferredDelivery& operator=(const DeferredDelivery&) = delete;

    private:
        ConnectionHealth& health_;
    };

private:
    struct Change {
        ConnectionState state;
        ConnectionFailure failure;
    };

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::condition_variable changed_; // a change was recorded, or stop()
    Generation current_ = 0;
    std::atomic<ConnectionState> state_{ConnectionState::Idle};
    ConnectionFailure lastFailure_;
    ConnectionStateCallback callback_;
    ChannelErrorCallback channelCallback_;
    std::deque<Change> queue_;
    int holds_ = 0;
    bool delivering_ = false;
    std::thread::id deliveringThread_;
    bool stopped_ = false;
};

} // namespace quicclient::client
