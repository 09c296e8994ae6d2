// A QUIC connection: one ngtcp2_conn + GnuTLS session homed on one worker.
// API calls from app threads are posted to that worker (blocking ones wait);
// events raised inside ngtcp2 are queued and delivered after it returns.
//
// The class is spread over files by job:
//   connection.cpp                 API entry points of the connection
//   connectionSetup.cpp            ngtcp2 connection, TLS session, callback table
//   connectionHandshake.cpp        handshake milestones and resumption tickets
//   connectionRead.cpp             received datagrams and timers
//   connectionWrite.cpp            the write loop and packet sending
//   connectionClose.cpp            beginning and finishing a close
//   connectionEvents.cpp           the service loop and event delivery
//   connectionStreams.cpp          starting streams, send queue, aborts
//   connectionStreamCallbacks.cpp  ngtcp2's stream callbacks
//   streamApi.cpp                  stream API entry points
//   connectionParams.cpp           Get/SetParam and statistics
//   connectionMigration.cpp        moving the client to a new local address,
//                                  path validation, the server following
//                                  its peer's address
//   connectionDatagrams.cpp        DATAGRAM frames: DatagramSend, what
//                                  ngtcp2 reports of them, their events
#pragma once

#include "api/closeInfo.h"
#include "api/configuration.h"
#include "api/datagramSender.h"
#include "api/handle.h"
#include "api/inflightCap.h"
#include "api/sendExpiryQueue.h"
#include "api/sendScheduler.h"
#include "api/settings.h"
#include "api/stream.h"
#include "common/qlogFile.h"
#include "nalo/quicExtensions.h"
#include "udp/parkedDatagrams.h"
#include "udp/pathSockets.h"
#include "udp/udpSocket.h"
#include "worker/worker.h"

#include "nalo/quicSendExtensions.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nalo::transport {

class Registration;
class Binding;
class Listener;
class PacketBatch;

class Connection : public HandleBase, public LoopClient, public std::enable_shared_from_this<Connection> {
public:
    Connection(Registration* reg, Worker* worker, bool isServer, QUIC_CONNECTION_CALLBACK_HANDLER h,
               void* ctx);
    ~Connection() override;

    Registration* const registration;
    Worker* const worker;
    const bool isServer;
    std::shared_ptr<Connection> appRef; // dropped by ConnectionClose
    std::atomic<QUIC_CONNECTION_CALLBACK_HANDLER> handler;

    // API-side state (any thread).
    std::atomic<bool> startCalled{false};
    std::atomic<bool> appClosed{false};
    std::atomic<bool> shutdownBegun{false}; // app or transport started closing
    std::atomic<bool> closedRemotely{false};
    std::atomic<bool> configSet{false};

    // ---- API operations (called from apiTable; thread-safe) ----
    QUIC_STATUS start(std::shared_ptr<Configuration> cfg, QUIC_ADDRESS_FAMILY family, const char* serverName,
                      uint16_t port);
    QUIC_STATUS setConfiguration(std::shared_ptr<Configuration> cfg);
    QUIC_STATUS sendResumptionTicket(QUIC_SEND_RESUMPTION_FLAGS flags, uint16_t len, const uint8_t* data);
    void shutdownFromApi(QUIC_CONNECTION_SHUTDOWN_FLAGS flags, QUIC_UINT62 errorCode);
    void closeFromApi();
    // Ends the connection at once, without a closing period (registration teardown).
    void abandon();
    QUIC_STATUS setParam(uint32_t param, uint32_t len, const void* buf);
    QUIC_STATUS getParam(uint32_t param, uint32_t* len, void* buf);
    // A client's datagram as if the peer had sent it on the current path,
    // without a socket (the fuzz target clientPacketFuzz drives the client's
    // read path through it). INVALID_STATE once the connection is gone.
    QUIC_STATUS injectDatagram(const uint8_t* data, size_t len);

    // Stream operations (thread-safe entry points).
    QUIC_STATUS streamStart(const std::shared_ptr<Stream>& s, QUIC_STREAM_START_FLAGS flags);
    QUIC_STATUS streamSend(const std::shared_ptr<Stream>& s, const QUIC_BUFFER* bufs, uint32_t count,
                           QUIC_SEND_FLAGS flags, void* ctx);
    // QUIC_PARAM_STREAM_NALO_EXPIRING_SEND: a send withdrawn if it has not
    // begun to leave within its age (nalo/quicSendExtensions.h).
    QUIC_STATUS streamSendExpiring(const std::shared_ptr<Stream>& s, const NALO_EXPIRING_SEND& send);
    QUIC_STATUS streamShutdown(const std::shared_ptr<Stream>& s, QUIC_STREAM_SHUTDOWN_FLAGS flags,
                               QUIC_UINT62 code);
    void streamReceiveComplete(const std::shared_ptr<Stream>& s, uint64_t len);
    QUIC_STATUS streamReceiveSetEnabled(const std::shared_ptr<Stream>& s, bool enabled);
    void streamClose(const std::shared_ptr<Stream>& s);
    // DatagramSend (thread-safe): the bytes are copied.
    QUIC_STATUS datagramSend(const QUIC_BUFFER* bufs, uint32_t count, QUIC_SEND_FLAGS flags, void* ctx);
    bool isDead() const { return dead_.load(); }

    // ---- server side (worker thread) ----
    // retryOdcid: the client proved its address with our Retry token, which
    // held the destination id of its first Initial.
    int initServer(const std::shared_ptr<Binding>& binding, const ngtcp2_pkt_hd& hd, const QUIC_ADDR& local,
                   const QUIC_ADDR& remote, const ngtcp2_cid* retryOdcid = nullptr);
    // Server: created and not yet connected or closed (worker thread).
    bool handshakeInProgress() const { return state_ == State::Handshaking; }
    // One datagram that arrived at our address `to` (the local end of its
    // path) from `from`; ecn: the two ECN bits of its IP header.
    void onDatagram(const uint8_t* data, size_t len, const QUIC_ADDR& to, const QUIC_ADDR& from, uint8_t ecn);

    // ---- LoopClient ----
    void onReadable(int fd) override;
    // The socket took a parked batch's space back: send it, then write on.
    void onWritable(int fd) override;
    uint64_t deadline() const override;
    // The peer forgot the connection (a stateless reset matched its token).
    void onStatelessReset() { statelessReset_ = true; }
    // When the peer counts as gone: the disconnect timeout after we last
    // heard from it, while packets of ours wait for its acknowledgement.
    uint64_t disconnectDeadline() const;
    // After a write or a timer: starts or stops the wait for acknowledgements.
    void noteInFlight();
    void onDeadline(uint64_t now) override;

    // ---- ngtcp2 / GnuTLS callbacks (worker thread) ----
    int handshakeCompleted();
    int recvStreamData(uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data, size_t len,
                       Stream* s);
    int ackedStreamDataOffset(int64_t id, uint64_t offset, uint64_t len, Stream* s);
    int streamOpen(int64_t id);
    int streamClose(uint32_t flags, int64_t id, uint64_t code, Stream* s);
    int streamReset(int64_t id, uint64_t finalSize, uint64_t code, Stream* s);
    int extendMaxStreamData(int64_t id, Stream* s);
    int extendMaxLocalStreams();
    int getNewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
    int removeConnectionId(const ngtcp2_cid* cid);
    int pathValidation(const ngtcp2_path* path, ngtcp2_path_validation_result result);
    int recvDatagram(uint32_t flags, const uint8_t* data, size_t len);
    int ackDatagram(uint64_t id);
    int lostDatagram(uint64_t id);
    void qlogWrite(uint32_t flags, const void* data, size_t len);
    int onClientHello();                                       // server: pick configuration
    void onSessionTicket();                                    // client: NewSessionTicket arrived
    void onClientHelloMessage(const uint8_t* msg, size_t len); // server: note the PSK identity
    void onTicketSent(const uint8_t* msg, size_t len);         // server: remember the app data
    ngtcp2_conn* ngtcp2Conn() const { return conn_; }
    // Runs the write loop and delivers queued events (worker thread).
    void service();
    // Ends the connection now: every stream ends, ngtcp2 is released and
    // SHUTDOWN_COMPLETE goes out (worker thread; Binding uses it when a
    // server connection's setup fails).
    void finishClose(bool appCloseInProgress);

private:
    enum class State { Idle, Handshaking, Connected, Closing, Closed };

    // ---- worker-thread internals ----
    void post(std::function<void(Connection&)> fn);
    void runSync(const std::function<void(Connection&)>& fn);
    // The state checks every stream send makes on the caller's thread, then
    // the request's hand-over to the worker.
    QUIC_STATUS queueStreamSend(const std::shared_ptr<Stream>& s, SendRequest req, QUIC_SEND_FLAGS flags);

    // setup
    void startOnWorker(std::shared_ptr<Configuration> cfg, QUIC_ADDRESS_FAMILY family, std::string serverName,
                       uint16_t port);
    // What creating the ngtcp2 connection takes besides the ids.
    struct Ngtcp2Args {
        ngtcp2_path path;
        ngtcp2_settings settings;
        ngtcp2_transport_params params;
        ngtcp2_callbacks callbacks;
    };
    Ngtcp2Args prepareNgtcp2(bool server);
    int initClient(const QUIC_ADDR& remote); // 0 or -errno
    int setupClientTls();
    void fillTransportParams(ngtcp2_transport_params& params) const;
    void applyKeepAlive();

    // handshake
    void queueTicketReceived(std::vector<uint8_t> tlsSession);
    // Client: the server refused our 0-RTT data; reopen and resend (0-RTT).
    int onEarlyDataRejected();
    // Server: RESUMED, once, before CONNECTED and before any 0-RTT stream.
    void queueResumedOnce();

    // read path and timers
    void handleReadError(int rv);
    void handleExpiryError(int rv);
    void sampleStats();

    // write path
    void writeLoop();
    // Writes the next packet at out, filled from the streams the scheduler
    // puts first (several when one leaves room). Its length; 0 when ngtcp2
    // has nothing to send now; -1 when the connection can write no more.
    ngtcp2_ssize writePacket(uint8_t* out, ngtcp2_path& path, ngtcp2_pkt_info& pi, uint64_t ts);
    // Bytes one write round may send: ngtcp2's quantum, held to a pacing burst.
    size_t sendQuantum(const ngtcp2_conn_stat& stat) const;
    // Short-queue sending: what held streams may still put in flight this round.
    void openShortQueueRoom(const ngtcp2_conn_stat& stat, uint64_t ts);
    // Adds the n-byte packet just written at the batch's tail: the batch is
    // sent first when the packet cannot join it, and after it when the run
    // is complete. False when nothing more can be sent now.
    bool addToBatch(PacketBatch& batch, const ngtcp2_path& path, uint8_t ecn, size_t n);
    bool flushBatch(PacketBatch& batch);
    // Picks the next stream with data ngtcp2 can take and gathers it into vecs.
    Stream* gatherStreamData(ngtcp2_vec* vecs, StreamChunk& chunk);
    // Books the bytes ngtcp2 took from s and moves s behind the streams of
    // its priority (or out of the queue when it has nothing left).
    void accountStreamData(Stream* s, ngtcp2_ssize taken, bool fin);
    // Offers the queued datagrams to the packet being written, first in it:
    // they carry what is stale soonest. True when ngtcp2 finished the packet
    // (*nwrite its length, 0 when nothing can be sent now, or an error).
    bool writeDatagrams(uint8_t* out, ngtcp2_path& path, ngtcp2_pkt_info& pi, uint64_t ts,
                        ngtcp2_ssize* nwrite);
    // A write error tied to the stream offered; false when the connection closed.
    bool handleWriteError(ngtcp2_ssize rv, Stream* s);
    bool sendPacket(const uint8_t* data, size_t len, const ngtcp2_path& path, uint8_t ecn = 0);
    // Sends back-to-back datagrams of one path (segSize each but the last),
    // marked with the ECN codepoint ngtcp2 chose for them, from the socket
    // of its local end, behind any parked ones; what the full socket buffer
    // refuses is parked. False when parked or lost.
    bool sendBatch(const uint8_t* data, size_t len, size_t segSize, const ngtcp2_addr& from,
                   const ngtcp2_addr& to, uint8_t ecn);
    // Retries the parked datagrams; true once none are left.
    bool flushParked();
    // The socket sends from `from` go through: the client's socket of that
    // local address (null once closed; any: the current one), or the
    // listener's.
    UdpSocket* sendSocket(const ngtcp2_addr& from) const;
    // A send failed with err (not a full buffer): the datagrams are lost and
    // loss recovery resends their data; a refused port on the current
    // path's socket ends a client.
    void onSendError(int err, const UdpSocket* socket);
    // The socket is about to close: datagrams parked for it are dropped.
    void dropParkedOf(const UdpSocket* socket);
    void waitWritable();

    // closing
    bool isClosing() const { return state_ == State::Closing || state_ == State::Closed; }
    // Handshaking or connected: packets flow both ways.
    bool isActive() const { return state_ == State::Handshaking || state_ == State::Connected; }
    // Closes without a CONNECTION_CLOSE (idle, unreachable, peer closed, silent shutdown).
    void closeSilently(const CloseInfo& info);
    void closeByTransport(QUIC_STATUS status) { closeSilently(CloseInfo::byTransport(status)); }
    // Closes and tells the peer with this CONNECTION_CLOSE.
    void closeWithError(const CloseInfo& info, const ngtcp2_connection_close_error& cc);
    // An ngtcp2 library error ends the connection with the matching wire error.
    void closeOnLibError(int liberr, QUIC_STATUS status);
    void beginClose(const CloseInfo& info, const ngtcp2_connection_close_error* cc);
    void queueShutdownInitiated(const CloseInfo& info);
    void tearDownStreams(bool appCloseInProgress);
    void releaseNgtcp2();

    // events
    QUIC_STATUS indicate(QUIC_CONNECTION_EVENT& ev);
    void queueEvent(std::function<void(Connection&)> fn);
    void deliverAll();
    bool pumpStreams();
    // Drops a finished stream from the table and from the send queue.
    void forgetStream(Stream& s);

    // streams
    // Streams may open: connected, or resuming with 0-RTT.
    bool canOpenStreams() const;
    void tryStartStreams();
    void queueStart(const std::shared_ptr<Stream>& s);
    // Marks the start failed now and delivers it with the queued events.
    void failStartSoon(const std::shared_ptr<Stream>& s, QUIC_STATUS status);
    void enqueueSend(Stream& s);
    void abortStreamSend(Stream& s, uint64_t code, bool notifyPeer);
    void abortStreamReceive(Stream& s, uint64_t code, bool notifyPeer);
    // Gives the peer back credit for bytes the app consumed or we dropped.
    void returnCredit(Stream& s, uint64_t bytes);

    // migration (client: our address moves; server: the peer's does)
    QUIC_STATUS setLocalAddress(const void* buf, uint32_t len);
    QUIC_STATUS migrateTo(const QUIC_ADDR& local);
    // A move whose path failed validation goes back to the last good path.
    void fallBackToValidatedPath();
    // Closes the sockets of paths we left once packets on their way to them
    // have had time to arrive.
    void retireOldSockets();
    void queueLocalAddressChanged();
    // Server: raises PEER_ADDRESS_CHANGED when ngtcp2 moved to a new path.
    void notePeerAddress();

    // datagrams
    // We announce max_datagram_frame_size: the settings', or the
    // connection's QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED.
    bool receivesDatagrams() const;
    QUIC_STATUS setDatagramReceiveEnabled(uint32_t len, const void* buf);
    // Once the peer's transport parameters are known (and when the path's
    // datagram size changes) sets whether we may send datagrams and how long
    // one may be, cancels what can no longer leave, and raises
    // DATAGRAM_STATE_CHANGED while the peer takes datagrams.
    void updateDatagramState();
    // The longest datagram payload one packet of the current path carries
    // within what the peer accepts; 0 when the peer takes none.
    size_t datagramPayloadLimit() const;
    void deliverDatagramNotices();
    // Every datagram send gets its final state (the connection ends).
    void endDatagrams();

    // params
    QUIC_STATUS getParamOnWorker(uint32_t param, uint32_t* len, void* buf);
    void fillStatistics(QUIC_STATISTICS_V2& st);
    void fillLinkEstimate(NALO_LINK_ESTIMATE& est);
    // Client, before the start: the app's hook for every socket we open.
    QUIC_STATUS setSocketHook(const void* buf, uint32_t len);

    std::atomic<bool> dead_{false}; // SHUTDOWN_COMPLETE delivered
    std::atomic<bool> connected_{false};
    std::atomic<uint8_t> resumptionLevel_{0};
    std::shared_ptr<Connection> workerRef_; // alive while registered on the worker
    bool appOwned_ = false;                 // server: accepted in NEW_CONNECTION
    bool rejected_ = false;                 // server: refused in NEW_CONNECTION
    bool needFlush_ = false;
    bool startsPending_ = false;
    QUIC_SETTINGS settingsOverride_{};
    uint32_t settingsOverrideSize_ = 0;

    State state_ = State::Idle;
    CloseInfo close_;
    bool handshakeDone_ = false;
    bool sessionResumed_ = false;
    bool resumedQueued_ = false; // server: RESUMED is queued
    bool streamsTornDown_ = false;
    bool delivering_ = false;
    uint64_t closeDeadline_ = UINT64_MAX;
    std::vector<uint8_t> closePacket_;
    // Datagrams a full socket buffer refused, sent first when it drains.
    ParkedDatagrams parked_;
    UdpSocket* parkedSocket_ = nullptr; // client: the socket parked_ waits for
    bool waitingWritable_ = false;      // EPOLLOUT asked for, not yet answered
    unsigned closeResends_ = 0;

    std::shared_ptr<Configuration> config_;
    ResolvedSettings settings_;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t session_ = nullptr;
    ngtcp2_crypto_conn_ref connRef_{};
    PathSockets sockets_;                  // client: one per local address in use
    UdpSocket* socket_ = nullptr;          // client: the current path's, in sockets_
    UdpSocket* validatedSocket_ = nullptr; // client: the last path known to work
    bool fallbackPending_ = false;         // client: the current path failed validation
    uint64_t retireSocketsAt_ = UINT64_MAX;
    QUIC_ADDR bindAddress_{}; // client: QUIC_PARAM_CONN_LOCAL_ADDRESS set before start
    std::string qlogDir_;     // client: QUIC_PARAM_CONN_NALO_QLOG_DIRECTORY, empty: no qlog
    std::unique_ptr<QlogFile> qlog_;
    bool bindSet_ = false;
    std::shared_ptr<Binding> binding_;   // server
    std::vector<std::string> boundCids_; // server: ids routed to us
    QUIC_ADDR local_{};
    QUIC_ADDR remote_{};
    std::atomic<bool> remoteSet_{false}; // QUIC_PARAM_CONN_REMOTE_ADDRESS was set
    std::string serverName_;
    std::string sni_;
    std::string negotiatedAlpn_;
    std::vector<uint8_t> resumptionTicket_;            // client: TLS session data to resume with
    std::vector<uint8_t> earlyParams_;                 // client: the server's remembered parameters
    bool earlyDataAttempted_ = false;                  // client: 0-RTT keys may carry stream data
    std::vector<std::vector<uint8_t>> pendingTickets_; // received before CONNECTED
    std::vector<uint8_t> ticketAppData_;               // server: app data for the ticket being sent
    std::string offeredTicket_;                        // server: the ticket the client resumes with
    std::string clientAlpnList_;                       // server: the client's ALPN list, wire format
    // Server: the ids and version of the client's first Initial, to answer
    // it with a Retry should ngtcp2 ask for one.
    ngtcp2_cid clientScid_{}, clientDcid_{};
    uint32_t clientVersion_ = 0;

    std::map<int64_t, std::shared_ptr<Stream>> streams_;
    std::vector<std::shared_ptr<Stream>> waitingStarts_;
    SendScheduler sendQueue_;
    InflightCap inflightCap_;        // used with settings_.shortQueue
    uint64_t heldRoom_ = UINT64_MAX; // this round: bytes held streams may still send
    SendExpiryQueue sendExpiries_; // deadlines of expiring stream sends
    std::deque<std::function<void(Connection&)>> events_;

    DatagramSender datagrams_;
    int8_t datagramReceiveParam_ = -1;  // QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED; -1: unset
    bool transportParamsFixed_ = false; // our transport parameters are in the handshake
    // What DatagramSend checks on the app's thread. Until the peer's
    // parameters are known sends are taken (and wait), as msquic does.
    std::atomic<bool> datagramSendEnabled_{true};
    std::atomic<uint16_t> datagramMaxSendLength_{UINT16_MAX};
    bool datagramStateKnown_ = false; // the peer's parameters were read

    // statistics
    uint64_t startTimeNs_ = 0;
    uint64_t packetsSent_ = 0, bytesSent_ = 0, packetsRecv_ = 0, bytesRecv_ = 0;
    uint64_t streamBytesSent_ = 0, streamBytesRecv_ = 0;
    uint32_t maxRttUs_ = 0;
    // Loss as ngtcp2 0.12 lets us see it: new recovery periods (a loss was
    // declared) and probe timeouts. A lower bound on lost packets.
    uint64_t lossEpisodes_ = 0, probeTimeouts_ = 0;
    uint64_t lastRecoveryTs_ = UINT64_MAX;
    // Loss of the peer (DisconnectTimeoutMs): when we last heard from it,
    // and since when some of our packets wait for an acknowledgement (0:
    // none does).
    bool statelessReset_ = false;
    uint64_t lastHeardNs_ = 0;
    uint64_t inFlightSinceNs_ = 0;
    size_t lastPtoCount_ = 0;
};

} // namespace nalo::transport
