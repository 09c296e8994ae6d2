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

    // --- Reconnect (driven by the client's reconnect thread) -----------------
    // Told, on a transport thread with no lock of this object held, when the
    // transport or the server ends the connection; established is true when
    // it had been reported Connected. Returning true takes the end over: an
    // established connection reports Reconnecting, and from then on this
    // object reports nothing by itself (endReconnect() has the last word).
    using LossHook = std::function<bool(const ConnectionFailure&, bool established)>;
    // Told, on a transport thread, when a reconnect attempt became usable.
    using ReadyHook = std::function<void()>;
    void setReconnectHooks(LossHook onLoss, ReadyHook onReady);
    // Makes this connection a reconnect attempt, before connectQuicServer:
    // it reports nothing while it tries (the client is Reconnecting), resumes
    // with ticket, counts that ticket as issued, and tells onReady instead of
    // reporting Connected.
    void beginAsReconnect(std::vector<uint8_t> ticket);
    // Reports the attempt Connected; false when it ended first. beforeReport
    // runs (under this object's state lock: keep it to a few stores) once
    // it is sure to be reported, so the client is usable when the state
    // callback hears of it.
    bool releaseConnected(const std::function<void()>& beforeReport);
    // Ends the silence of a connection whose end was taken over: Failed with
    // failure, or Closed when failure is null (unless already final).
    void endReconnect(const ConnectionFailure* failure);
    // The newest resumption ticket received (or resumed with); a secret,
    // never logged. Empty before the first one.
    std::vector<uint8_t> resumptionTicket();
    // Opens a channel of a reconnect attempt: as openStream2, with the
    // announcement allowed into 0-RTT (it carries only the channel name).
    bool reopenChannel(const std::string& _channelName);

private:
    static QUIC_STATUS QUIC_API ClientConnectionCallback(HQUIC Connection, void* context,
                                                         QUIC_CONNECTION_EVENT* Event);
    void onEvent(QUIC_CONNECTION_EVENT* event);
    bool connectToServer(const char* host, uint16_t port);
    void internalLog(std::string _msg);
    void setConnected(bool _val);
    void setTicketIssued(bool _val);
    int getStreamID(std::string _channelName);
    // openStream2 with extra flags on the announcement's send.
    bool openChannel(const std::string& _channelName, QUIC_SEND_FLAGS announceFlags);

    // Records a state change (once; Failed and Closed are final) and hands it
    // to the state callback after every lock here is released.
    // silenceAfter: from this change on, report nothing more (see LossHook).
    bool moveTo(ConnectionState next, const ConnectionFailure* failure = nullptr, bool silenceAfter = false);
    // Handshake done and a ticket held: Connected, or onReady for an attempt.
    void onUsable();
    // Keeps a copy of a received ticket's bytes (they live only for the event).
    void keepTicket(const uint8_t* bytes, uint32_t length);
    // Sets the kept ticket on the handle before the start; without one, or
    // when the transport refuses it, the handshake is a full one.
    void offerTicket(HQUIC handle);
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
    std::shared_ptr<QuicStream> makeStream(HQUIC connection);
    void trackStream(const std::shared_ptr<QuicStream>& stream);
    void closeStreamHandles();
    // Closes the msquic handle exactly once, whichever of the owner, the
    // shutdown-complete event or a failed start gets there first. A caller on
    // the app's thread that loses the race waits until the winner is done;
    // the event handler never waits.
    void releaseHandle(bool waitForOtherCloser);
    // The second half of a close: stream handles, then the connection's.
    void finishRelease(HQUIC handle);

    // A call on the connection handle from outside its event handler (an
    // app thread: stream opens, address queries, migration). The handle is
    // nullptr once the connection is closed or closing. A close the event
    // handler begins while calls are under way is finished by the last of
    // them: the transport frees the handle in ConnectionClose, and the
    // handler must not wait for a thread that may itself be waiting for the
    // transport's worker.
    class HandleCall {
    public:
        explicit HandleCall(NaloQuicConnection& owner);
        ~HandleCall();
        HandleCall(const HandleCall&) = delete;
        HandleCall& operator=(const HandleCall&) = delete;
        HQUIC handle() const { return handle_; }

    private:
        NaloQuicConnection& owner_;
        HQUIC handle_;
    };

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
    unsigned handleCallsUnderWay_ = 0; // under handleMutex_
    bool closeOwed_ = false;           // under handleMutex_: the last HandleCall closes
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

    // Reconnect; under stateMutex_ except the ticket (ticketMutex_).
    LossHook lossHook_;
    ReadyHook readyHook_;
    bool quiet_ = false;          // reports nothing (an attempt, or an end taken over)
    bool attempt_ = false;        // made by beginAsReconnect
    bool lossSeen_ = false;       // the transport or the server ended it
    std::vector<uint8_t> ticket_; // secret: wiped on replacement and destruction
};

} // namespace quicclient::client
