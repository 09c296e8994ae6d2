#pragma once

// NaloQuicConnection: the client's QUIC connection to one server. It opens and
// starts the msquic connection with the runtime the client owns, follows the
// connection's events on the transport's threads, tells when the connection
// is usable (handshake done and a resumption ticket issued), and keeps the
// channel streams: a table of streams by stream index, two dedicated slots
// ("imu_" and every other channel) and a fresh stream per channel-less send.
//
// Owner rule: the owner deletes the object; it may do so at any time after
// closeConnection() has returned, or once isHandleClosed() reports true (the
// handle's last event has been delivered). The msquic handle itself has one
// owner, a detail::ConnectionHandle: the connection holds it from the open
// until the handle's last event or the owner's close, and every call made on
// it from an app thread holds it for its duration; the last to let go closes
// it (stream handles first). Streams never outlive their handle's last event
// on their own account (see quicStream.h).
//
// Threads and locks: app threads make the calls below; the transport's
// threads run the event handler (and the state callback through it). Lock
// order, outer first: the client's connMutex_, then the client's
// currentMutex_, then this object's mutex_, then ticketMutex_, then
// ConnectionHealth's and ChannelBacklog's own locks. None of them is held
// across a call into the transport or an app callback.
//
// Names fixed by the library's interface (and kept as they are): NCTAG,
// helper, vvMode, callbackMap_, streamMap_, connectionOpened_,
// ticketIssued_, imuStream_, vidStream_, targetPort_, ticketMutex_,
// resumptionTicketLength_, and the public operations.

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
#include <thread>
#include <vector>

#include "nalo/export.h"
#include "quicclient/connection/callResult.h"
#include "quicclient/connection/channel.h"
#include "quicclient/connection/channelBacklog.h"
#include "quicclient/connection/channelDelivery.h"
#include "quicclient/connection/connectionHealth.h"
#include "quicclient/connection/linkStats.h"
#include "quicclient/connection/quicStream.h"
#include "quicclient/connection/targetRate.h"
#include "quicclient/utils/helpers.h"

namespace quicclient::client {

namespace detail {
class ConnectionHandle;
class ReplyWatch;
} // namespace detail

class NALO_EXPORT NaloQuicConnection {
public:
    NaloQuicConnection(HQUIC registration, HQUIC configuration, const QUIC_API_TABLE* msquic,
                       ChannelCallbackMap callbackMap);
    ~NaloQuicConnection();

    NaloQuicConnection(const NaloQuicConnection&) = delete;
    NaloQuicConnection& operator=(const NaloQuicConnection&) = delete;

    // --- Connection ---------------------------------------------------------
    bool connectQuicServer(std::string host, uint16_t port, bool resumption);
    void shutdownConnection();
    void closeConnection();
    void setVVMode(bool _val, ChannelCallback _testCallback);
    // Most bytes each channel collects before delivering them (see
    // QuicStream::MAX_RECEIVE_ACCUMULATION_BYTES); set before the connect.
    void setReceiveLimit(uint64_t _limitBytes);
    // How long the connection waits after its handshake for the server's
    // resumption ticket before it tells the app the server issued none: a
    // server sends it with its first flight after the handshake, so a few
    // round trips on the slowest mobile link are far below this.
    static constexpr uint32_t MAX_TICKET_WAIT_MS = 3000;
    // When the wait ends without a ticket: false (the default) fails the
    // connection with "the server issued no resumption ticket"; true counts
    // it as usable (Connected) without one. Set before the connect.
    void setUsableWithoutTicket(bool _usable);
    // How long a VV request waits for the server's whole reply before the
    // app is told (channel error callback and lastFailure()) and the stream
    // aborted: a server that never answers, or never grants the credit the
    // request needs, must not hold a stream and its memory for ever. A
    // reply of a few MiB takes well under a second even on a slow mobile
    // link; 30 s leaves room for a server that computes it first.
    static constexpr uint32_t MAX_VV_REPLY_WAIT_MS = 30000;
    // The VV reply wait (0: none); set before the connect.
    void setReplyTimeout(uint32_t _timeoutMs);
    // Handshake done and a resumption ticket held, without a log line: the
    // one test of "connected" inside the library.
    bool isUsable() const;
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
    // openStream2, saying why an open failed.
    CallResult openOnChannel(const Channel& channel);
    // send2, saying why a refused send was refused; with a frame, one that
    // expires (NaloQuicClient::sendFrame).
    CallResult sendOnChannel(const uint8_t* _data, uint32_t _size, QUIC_SEND_FLAGS _flags,
                             const Channel& channel, const ExpiringFrame* frame = nullptr);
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
    uint32_t migrationCount() const;

    // --- Before the start -------------------------------------------------------
    // Shown every UDP socket the transport opens for this connection (at the
    // start, and for each rebind or migrate) before it is bound, connected or
    // sends; false fails that socket (see NaloQuicClient::setSocketHook).
    using SocketHook = std::function<bool(int fd, int family)>;
    // Set before connectQuicServer; a transport that cannot take them fails
    // the connect (a hook) or writes no qlog (a directory), with a log line.
    void setSocketHook(std::shared_ptr<const SocketHook> hook);
    void setQlogDirectory(std::string directory);

    // --- Health -------------------------------------------------------------
    // Where this connection records its state changes and its channels'
    // backlog; the client shares its own so both outlive a reconnect. Called
    // before connectQuicServer. Without them the connection keeps its own.
    void attachHealth(std::shared_ptr<ConnectionHealth> health);
    void attachBacklog(std::shared_ptr<ChannelBacklog> backlog);
    // Where this connection's completed channel sends are reported, with its
    // link estimate, for the client's target rate. Before connectQuicServer.
    void attachTargetRate(std::shared_ptr<TargetRate> targetRate);
    // The channels that go as datagrams when the server takes them; called
    // before connectQuicServer (any Datagram entry makes the connection
    // announce that it takes datagrams too).
    void setChannelDeliveries(ChannelDeliveries deliveries);
    // The delivery the channel's sends use now: Datagram only when asked
    // for and the server takes datagrams; any thread.
    ChannelDelivery deliveryInUse(const Channel& channel) const;
    // This connection's state and failure; readable from any thread.
    ConnectionState connectionState();
    ConnectionFailure lastFailure();
    // Bytes the channel sends accepted and the transport has not completed.
    uint64_t pendingBytes(const std::string& _channelName);
    // The transport's statistics of this connection; zeros without a handle.
    LinkStats linkStats();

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
    void onEvent(HQUIC handle, QUIC_CONNECTION_EVENT* event);
    bool connectToServer(const char* host, uint16_t port);
    void internalLog(std::string _msg);
    void setConnected(bool _val);
    void setTicketIssued(bool _val);
    int getStreamID(std::string _channelName);
    // openStream2 with extra flags on the announcement's send.
    CallResult openChannel(const Channel& channel, QUIC_SEND_FLAGS announceFlags);
    // The stream in the channel's dedicated slot, if any.
    std::shared_ptr<QuicStream> slotStream(const Channel& channel);
    // A channel send on stream, through the channel's backlog: refused with
    // a log line when the channel's cap would be passed.
    CallResult sendThroughBacklog(const std::shared_ptr<QuicStream>& stream, const uint8_t* data,
                                  uint32_t size, QUIC_SEND_FLAGS flags, const Channel& channel,
                                  const ExpiringFrame* frame = nullptr);
    // Counts size bytes against the channel's backlog into reservation;
    // BacklogFull, with a log line, when its cap would be passed.
    CallResult reserveBacklog(const Channel& channel, uint32_t size,
                              ChannelBacklog::Reservation& reservation);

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
    // Hands the socket hook and qlog directory to the handle; false (with a
    // log line) when the transport refuses the hook.
    bool applyStartExtras(HQUIC handle);
    static BOOLEAN QUIC_API socketHookTrampoline(void* context, int fd, int family);
    void onShutdownInitiated(HQUIC handle, const QUIC_CONNECTION_EVENT& event);
    // The ticket wait (naloQuicTicketWait.cpp): started at CONNECTED without
    // a ticket, ended by the ticket, the connection's end or destruction.
    void startTicketWait();
    // From the event handler (join false) only tells the wait to end; the
    // destructor also waits for its thread.
    void endTicketWait(bool join);
    void onNoTicket();
    // What a channel's failure is reported through.
    ChannelFailureHook channelFailureHook();
    // What each channel stream of the connection handle tells of its
    // completed sends (naloQuicTargetRate.cpp); nothing without a target rate.
    SendCompleteHook sendCompleteHook(HQUIC connection);
    // Datagrams (naloQuicDatagrams.cpp).
    bool wantsDatagrams() const;
    // Before the start: the connection announces it takes datagrams.
    void enableDatagramReceive(HQUIC handle);
    void onDatagramStateChanged(const QUIC_CONNECTION_EVENT& event);
    // A datagram whose first four bytes name a channel goes to its callback.
    void onDatagramReceived(const QUIC_CONNECTION_EVENT& event);
    // A datagram send's final state frees its copy and its backlog share.
    void onDatagramSendStateChanged(const QUIC_CONNECTION_EVENT& event);
    // One DATAGRAM frame: the channel's name, then the payload.
    CallResult sendAsDatagram(const uint8_t* data, uint32_t size, const Channel& channel);
    // Migration (naloQuicMigration.cpp).
    bool currentLocal(QUIC_ADDR& address);
    bool moveToLocal(const QUIC_ADDR& address, const std::string& what);
    static std::string addressText(const QUIC_ADDR& address);
    // Packets sent so far, from the transport's statistics; nothing when it
    // cannot tell. Called inside the handle's event handler, where the
    // handle is valid.
    std::optional<uint64_t> packetsSent(HQUIC handle);
    // Whether the server's CONNECTION_CLOSE ended the connection, when the
    // transport can tell (ours can; a system msquic cannot).
    std::optional<bool> closedByServer(HQUIC handle);

    // The handle for a call from an app thread, held for the call's
    // duration; null once the connection is closed or its handle ended.
    std::shared_ptr<detail::ConnectionHandle> handleForCall();
    // Builds a stream on handle and records it there, so it is closed
    // before the connection's own handle.
    std::shared_ptr<QuicStream> makeStream(const std::shared_ptr<detail::ConnectionHandle>& handle);
    // Gives up this object's reference to the handle (the owner's close, a
    // failed start, or the handle's last event); the handle closes when the
    // last call holding it ends, at once when none does.
    void releaseHandle();

    const QUIC_API_TABLE* msQuic_;
    HQUIC registration_;
    HQUIC configuration_;
    const std::string NCTAG = "NaloQuicConnection";
    const ChannelCallbackMap callbackMap_;
    std::shared_ptr<quic::quicutils::Helpers> helper;
    std::atomic<bool> connectionOpened_{false}; // handshake done, handle not closed since
    std::atomic<bool> ticketIssued_{false};
    std::atomic<bool> ticketWaived_{false}; // usable without one (setUsableWithoutTicket)
    bool usableWithoutTicket_ = false;
    std::atomic<uint64_t> receiveLimitBytes_{QuicStream::MAX_RECEIVE_ACCUMULATION_BYTES};
    std::mutex ticketWaitMutex_;
    std::condition_variable ticketWaitChanged_;
    bool ticketWaitOver_ = false; // under ticketWaitMutex_
    std::thread ticketWait_;
    bool vvMode = false;
    ChannelCallback testCallback_;
    const std::string addressText_; // this object's address, formatted once

    // The connection's one lock. Guards every field below up to the ticket
    // (which has ticketMutex_); never held across a call into the transport
    // or an app callback.
    mutable std::mutex mutex_;
    // The handle's owner (see releaseHandle); the weak reference tells when
    // the handle is closed.
    std::shared_ptr<detail::ConnectionHandle> handle_;
    std::weak_ptr<detail::ConnectionHandle> handleWatch_;
    bool handleOpened_ = false; // one connect per object
    // Channels: the stream table and the two dedicated slots.
    std::shared_ptr<std::map<int, std::shared_ptr<QuicStream>>> streamMap_;
    std::shared_ptr<QuicStream> imuStream_;
    std::shared_ptr<QuicStream> vidStream_;
    uint16_t targetPort_ = 0; // of the last successful start
    uint32_t migrations_ = 0;
    // Health. The host and port are kept from the start on for the failure
    // reasons.
    std::string startHost_;
    uint16_t startPort_ = 0;
    ConnectionState state_ = ConnectionState::Idle;
    ConnectionFailure failure_;
    std::shared_ptr<ConnectionHealth> health_;
    ConnectionHealth::Generation generation_;
    std::shared_ptr<ChannelBacklog> backlog_;
    // Set before the start (no lock needed then). Kept until the object is
    // deleted: the transport calls the hook until the handle's last event.
    std::shared_ptr<const SocketHook> socketHook_;
    std::string qlogDirectory_;
    std::shared_ptr<TargetRate> targetRate_; // null: no target rate is followed
    // Reconnect.
    LossHook lossHook_;
    ReadyHook readyHook_;
    // Who hears of this connection's state changes: the client's health
    // (Reports), or nobody while it is a reconnect attempt (AttemptQuiet:
    // its readiness goes to the ready hook) or once its end was taken over
    // by a reconnect (TakenOver; endReconnect() has the last word).
    enum class Voice { Reports, AttemptQuiet, TakenOver };
    Voice voice_ = Voice::Reports;
    bool lossSeen_ = false; // the transport or the server ended it

    // Datagrams: what was asked (set before the start, read-only after) and
    // what the server allows (from DATAGRAM_STATE_CHANGED).
    ChannelDeliveries deliveries_;
    std::atomic<bool> datagramsAllowed_{false};
    std::atomic<uint16_t> datagramMaxLength_{0};

    std::mutex ticketMutex_;
    uint32_t resumptionTicketLength_ = 0; // the last RESUMPTION_TICKET_RECEIVED's length
    std::vector<uint8_t> ticket_;         // secret: wiped on replacement and destruction

    std::atomic<uint32_t> replyTimeoutMs_{MAX_VV_REPLY_WAIT_MS};
    // Last, so it stops before anything else of this object goes.
    std::unique_ptr<detail::ReplyWatch> replyWatch_;
};

} // namespace quicclient::client
