#pragma once

// NaloQuicConnection: the client's QUIC connection to one server. It opens and
// starts the msquic connection with the runtime the client owns, follows the
// connection's events on the transport's threads, tells when the connection
// is usable (handshake done and a resumption ticket issued), and keeps the
// channel streams: a table of streams by stream index, two dedicated slots
// ("imu_" and every other channel) and a fresh stream per channel-less send.
//
// Owner rule: the owner deletes the object, and only once no event can reach
// it any more: after closeConnection() has returned, or once isHandleClosed()
// reports true (the connection closed itself on its shutdown-complete event).
// Streams never outlive their handle's last event on their own account (see
// quicStream.h); the connection closes every stream handle still open before
// it closes its own.

#include <msquic.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nalo/export.h"
#include "quicclient/connection/channelBacklog.h"
#include "quicclient/connection/connectionHealth.h"
#include "quicclient/connection/quicStream.h"
#include "quicclient/utils/helpers.h"

namespace quicclient::client {

class NALO_EXPORT NaloQuicConnection {
public:
    NaloQuicConnection(HQUIC registration, HQUIC configuration, const QUIC_API_TABLE* msquic,
                       std::map<std::string, std::function<void(unsigned char*, unsigned long)>> callbackMap);
    ~NaloQuicConnection();

    NaloQuicConnection(const NaloQuicConnection&) = delete;
    NaloQuicConnection& operator=(const NaloQuicConnection&) = delete;

    // --- Connection ---------------------------------------------------------
    bool connectQuicServer(std::string host, uint16_t port, bool resumption);
    void shutdownConnection();
    void closeConnection();
    void setVVMode(bool _val, std::function<void(unsigned char*, unsigned long)> _testCallback);
    bool isFullyConnected();
    bool isConnectionOpened();
    bool isTicketIssued();
    void setResumptionTicketLength(uint32_t _length);
    uint32_t getResumptionTicketLength();
    // True once the msquic handle is closed (or was never opened): no event
    // can reach this object any more, so its owner may delete it.
    bool isHandleClosed();

    // --- Channels -----------------------------------------------------------
    bool openStream(std::string _channelName);
    bool openStream2(std::string _channelName);
    void closeStream(std::string _channelName);
    bool send(const uint8_t* _data, uint32_t _size, QUIC_SEND_FLAGS _flags, std::string _channelName);
    bool send2(const uint8_t* _data, uint32_t _size, QUIC_SEND_FLAGS _flags, std::string _channelName);
    bool send(const uint8_t* _data, uint32_t _size, QUIC_SEND_FLAGS _flags);
    size_t getStreamMapSize();

    // --- Moving networks ----------------------------------------------------
    // Moves the connected connection to another local address ("127.0.0.2",
    // "10.0.0.5:40000", "[::1]"; no port or port 0: one the system picks)
    // or, with migrate(), to a new port on the current one: the transport
    // sends from the new address at once and validates the path; streams
    // keep every byte. When the new path fails validation the connection
    // moves back on its own (localAddress() then tells the old one). False,
    // with a log line naming the reason, when not connected or refused (the
    // same address, an address this device does not have, a server that
    // disabled migration). Call from the thread that makes the channel calls.
    bool rebind(const std::string& localAddress);
    bool migrate();
    // "address:port" this connection sends from; empty when not connected.
    std::string localAddress();
    // Moves accepted so far (moves back after a failed validation excluded).
    uint32_t migrationCount() const { return migrations_.load(); }

    // --- Health -------------------------------------------------------------
    // Where this connection records its state changes and its channels'
    // backlog; the client shares its own so both outlive a reconnect. Called
    // before connectQuicServer. Without them the connection keeps its own.
    void attachHealth(std::shared_ptr<ConnectionHealth> health);
    void attachBacklog(std::shared_ptr<ChannelBacklog> backlog);
    // This connection's state and failure; readable from any thread.
    ConnectionState connectionState();
    ConnectionFailure lastFailure();
    // Bytes the channel sends accepted and the transport has not completed.
    uint64_t pendingBytes(const std::string& _channelName);

private:
    static QUIC_STATUS QUIC_API ClientConnectionCallback(HQUIC Connection, void* context,
                                                         QUIC_CONNECTION_EVENT* Event);
    void onEvent(QUIC_CONNECTION_EVENT* event);
    bool connectToServer(const char* host, uint16_t port);
    void internalLog(std::string _msg);
    void setConnected(bool _val);
    void setTicketIssued(bool _val);
    int getStreamID(std::string _channelName);

    // Records a state change (once; Failed and Closed are final) and hands it
    // to the state callback after every lock here is released.
    void moveTo(ConnectionState next, const ConnectionFailure* failure = nullptr);
    void onShutdownInitiated(const QUIC_CONNECTION_EVENT& event);
    // Migration (naloQuicMigration.cpp).
    bool currentLocal(QUIC_ADDR& address);
    bool moveToLocal(const QUIC_ADDR& address, const std::string& what);
    static std::string addressText(const QUIC_ADDR& address);
    // Packets sent so far, from the transport's statistics; nothing when it
    // cannot tell.
    std::optional<uint64_t> packetsSent();
    // A channel send through the channel's backlog: refused with a log line
    // when the channel's cap would be passed.
    bool sendOnChannel(const std::shared_ptr<QuicStream>& stream, const uint8_t* data, uint32_t size,
                       QUIC_SEND_FLAGS flags, const std::string& channel);

    // Builds a stream for this connection and records it, so that every
    // stream handle still open is closed before the connection's own.
    std::shared_ptr<QuicStream> makeStream();
    void trackStream(const std::shared_ptr<QuicStream>& stream);
    void closeStreamHandles();
    // Closes the msquic handle exactly once, whichever of the owner, the
    // shutdown-complete event or a failed start gets there first. A caller on
    // the app's thread that loses the race waits until the winner is done;
    // the event handler never waits.
    void releaseHandle(bool waitForOtherCloser);

    // Signalled when the handle's close has finished. Shared, so the closing
    // thread can signal it after the owner may already have deleted us.
    struct CloseLatch {
        std::mutex mutex;
        std::condition_variable done;
        bool isOpen = false;
        void open();
        void wait();
    };
    enum HandleState : int { kNoHandle, kHandleOpen, kHandleClosing, kHandleClosed };

    const QUIC_API_TABLE* msQuic_;
    std::atomic<HQUIC> connection_{nullptr};
    HQUIC registration_;
    HQUIC configuration_;
    const std::string NCTAG = "NaloQuicConnection";
    uint16_t port = 0;
    std::map<std::string, std::function<void(unsigned char*, unsigned long)>> callbackMap_;
    const uint8_t* resumptionTicket_ = nullptr;
    std::atomic<uint32_t> resumptionTicketLength_{0};
    std::shared_ptr<quic::quicutils::Helpers> helper;
    std::shared_ptr<std::map<int, std::shared_ptr<QuicStream>>> streamMap_;
    std::atomic<bool> connectionOpened_{false};
    std::atomic<bool> ticketIssued_{false};
    bool vvMode = false;
    std::function<void(unsigned char*, unsigned long)> testCallback_;
    std::string targetHost_;
    uint16_t targetPort_ = 0;
    std::shared_ptr<QuicStream> imuStream_;
    std::shared_ptr<QuicStream> vidStream_;
    std::mutex ticketMutex_;

    const std::string addressText_; // this object's address, formatted once
    std::mutex handleMutex_;        // orders shutdown against the close claim
    std::atomic<int> handleState_{kNoHandle};
    std::shared_ptr<CloseLatch> closeLatch_;
    std::mutex streamsMutex_; // peer streams are recorded on the transport's thread
    std::vector<std::weak_ptr<QuicStream>> streams_;
    size_t pruneStreamsAt_;

    // Health. The host and port are kept from the start on for the failure
    // reasons (targetHost_ holds them only once the start succeeded).
    std::string startHost_;
    uint16_t startPort_ = 0;
    std::atomic<bool> handshakeDone_{false};
    std::mutex stateMutex_; // orders state changes; never held while the callback runs
    ConnectionState state_ = ConnectionState::Idle;
    std::atomic<ConnectionState> stateView_{ConnectionState::Idle};
    ConnectionFailure failure_;
    std::shared_ptr<ConnectionHealth> health_;
    ConnectionHealth::Generation generation_;
    std::shared_ptr<ChannelBacklog> backlog_;
    std::atomic<uint32_t> migrations_{0};
};

} // namespace quicclient::client
