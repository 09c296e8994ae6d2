#pragma once

// NaloQuicClient: the object an application creates to use the library. It
// owns the QUIC runtime (API table, registration, configuration carrying the
// role's ALPN list, the settings and client credentials), the channel
// callback registry and the current connection; it forwards channel calls to
// that connection and serves the content-service and HTTP/1.1 calls.
//
// Calling order: construct; choose role and VV mode (and, optionally, trust,
// timeouts, qlog and socket hook); initialize; register callbacks; connect;
// openStream per channel; waitConnected (on false, lastFailure() says why);
// send.
//
// Threads: channel callbacks, the VV test callback and most state callbacks
// run on the transport's worker threads, never on the caller's; all of one
// connection's callbacks run on one worker, one at a time. Keep them short,
// copy what you keep (the bytes are valid only during the call) and never
// call back into the client from them.
//
// Names fixed by the library's interface (and kept as they are): msQuic,
// Registration, Configuration, Settings, RegConfig, NQCTAG, logPath,
// logLevel, version, SupportedALPNs, playerALPNs, kinectALPNs, cgALPNs,
// helper, http11Agent, quicConnection_, tcpDecap_, connMutex_,
// callbackMap_, testCallback_, vvMode, initialized, quicActivated, the
// public operations and their parameters. Other members are lowerCamel_.
//
// Owner rule: the application owns the client. The client owns its current
// connection and the connections a reconnect replaced; a replaced connection
// is deleted only once its handle is closed (no event can reach it any more),
// at a later connect or at the latest when the client is destroyed.

#include <msquic.h>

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
#include "quicclient/client/reconnectPolicy.h"
#include "quicclient/client/reconnectState.h"
#include "quicclient/connection/channelBacklog.h"
#include "quicclient/connection/connectionHealth.h"
#include "quicclient/connection/frameExpiry.h"
#include "quicclient/connection/linkStats.h"
#include "quicclient/connection/naloQuicConnection.h"
#include "quicclient/connection/tcp/http11.h"
#include "quicclient/connection/tcp/tcpDecapsulator.h"
#include "quicclient/utils/helpers.h"

// Number of ALPN entries every role offers (handed to ConfigurationOpen).
NALO_EXPORT extern const uint32_t AlpnCount;

namespace quicclient::client {

// How the client opens and releases the msquic API table. The default is the
// transport's MsQuicOpenVersion / MsQuicClose; a host that loads msquic its
// own way (and the unit tests, with a recording table) passes its own pair.
struct MsQuicLoader {
    QUIC_STATUS(QUIC_API* open)(uint32_t Version, const void** QuicApi);
    void(QUIC_API* close)(const void* QuicApi);
};

class NALO_EXPORT NaloQuicClient {
public:
    NaloQuicClient(const char* _logPath, const char* _logLevel, bool _useQuic, uint16_t _streamCount);
    NaloQuicClient(const char* _logPath, const char* _logLevel, bool _useQuic, uint16_t _streamCount,
                   MsQuicLoader _loader);
    ~NaloQuicClient();

    NaloQuicClient(const NaloQuicClient&) = delete;
    NaloQuicClient& operator=(const NaloQuicClient&) = delete;

    // --- Lifecycle and runtime ----------------------------------------------
    bool initialize();
    NaloQuicClient* setClientAsPlayer();
    NaloQuicClient* setClientAsKinect();
    NaloQuicClient* setClientAsCG();
    NaloQuicClient* setVVMode(bool _val);
    // Realtime mode (off by default; set before initialize()): for live media
    // on lossy mobile links. The connection uses a congestion controller that
    // does not take random loss for congestion (BBR) and keeps its data in
    // flight near the path's bandwidth-delay product, so the network's queue
    // stays short and "imu_" samples do not wait behind video in it ("imu_"
    // itself is never held). Off, the transport's default (CUBIC) applies.
    NaloQuicClient* setRealtimeMode(bool _val);
    void setTestCallback(std::function<void(unsigned char*, unsigned long)> _testCallback);
    const QUIC_API_TABLE* getMsQuic();
    void closeConnections();

    // --- Channels and connection --------------------------------------------
    // The callback for a channel's received bytes. Register before connect:
    // each connection takes a copy of the callbacks registered when it is
    // made, so one registered or replaced later applies from the next
    // connect (or reconnect) on, not to the running connection. Same thread
    // as the channel calls.
    //
    // A channel is a byte stream: a callback gets whatever arrived in one
    // delivery, not one call per send. Three 100 KB sends on "vid_" arrive in
    // about a dozen calls (9 to 13 on loopback); two "imu_" samples sent
    // close together may arrive as one call, and a sample may be split.
    // Reassemble across calls where message boundaries matter.
    void registerCallback(const char* _channelName,
                          std::function<void(unsigned char*, unsigned long)> _callback);
    bool connect(const char* _host, uint16_t _port);
    bool send(const uint8_t* _data, size_t _size, int _sendFlag, const char* _channelName);
    bool send(uint8_t* _data, size_t _size, int _sendFlag);
    // The channel send, saying why a send was refused (send() is
    // trySend(...).ok()): a caller can tell a reconnect, a lost connection
    // or a full backlog from a channel that is not open.
    CallResult trySend(const uint8_t* _data, size_t _size, int _sendFlag, const char* _channelName);
    bool openStream(const char* _channelName);
    // openStream, saying why the open failed (openStream() is
    // tryOpenStream(...).ok()).
    CallResult tryOpenStream(const char* _channelName);
    void closeStream(const char* _channelName);
    bool isConnected();
    NaloQuicConnection* getConnection();
    size_t getStreamSize();
    uint32_t getNumQuicConnections();

    // --- Connection health ----------------------------------------------------
    // The current connection's state (Idle before the first connect) and the
    // last failure of any of the client's connections; from any thread.
    ConnectionState connectionState();
    ConnectionFailure lastFailure();
    // Called once per change of the current connection's state, one call at
    // a time, in order, with no lock of the library held: on a transport
    // thread, except for changes made inside connect() (reported on the
    // calling thread before connect() returns) and for the end of a
    // connection that never started. The callback may read the client's
    // state; it must not connect, close or destroy the client. Applies from
    // the next change on, to the current connection too.
    void setStateCallback(ConnectionStateCallback _callback);
    // Bytes the channel sends accepted for a channel and the transport has
    // not completed yet (acknowledged by the server, or canceled); any thread.
    uint64_t pendingBytes(const char* _channelName);
    // From now on a channel send is refused (false, with a log line) when it
    // would take the channel's pending bytes above capBytes while some are
    // pending; 0 removes the cap (the default: every send is queued).
    void setSendBacklogCap(const char* _channelName, uint64_t _capBytes);
    // Called when one channel stops working while the connection lives on:
    // the server reset it or stopped reading it (sends on it are then
    // refused), or it received more than the accumulation limit below
    // before it could deliver (the channel is aborted). The failure is also
    // what lastFailure() tells from then on; the connection's state does not
    // change. Same threading as the state callback.
    void setChannelErrorCallback(ChannelErrorCallback _callback);
    // Most bytes a channel collects before delivering them (VV mode keeps a
    // whole reply), QuicStream::MAX_RECEIVE_ACCUMULATION_BYTES (64 MiB) by
    // default; applies from the next connect.
    NaloQuicClient* setReceiveAccumulationLimit(uint64_t _limitBytes);
    // A server that completes the handshake but issues no resumption ticket
    // within NaloQuicConnection::MAX_TICKET_WAIT_MS fails the connection
    // ("the server issued no resumption ticket"); with true, such a
    // connection counts as connected without a ticket instead. Off by
    // default; applies from the next connect.
    NaloQuicClient* setUsableWithoutTicket(bool _usable);
    // How long a VV request waits for the server's whole reply,
    // NaloQuicConnection::MAX_VV_REPLY_WAIT_MS (30 s) by default; 0 waits
    // without a bound. A reply not finished by then (or a request the server
    // never granted the credit to go out) is told through the channel error
    // callback and lastFailure(), and its stream aborted. Applies from the
    // next connect.
    NaloQuicClient* setVVReplyTimeout(uint32_t _timeoutMs);

    // --- Datagram delivery (opt-in) ------------------------------------------
    // Before connect(): sends of the channel (a 4-byte name such as "imu_")
    // go each as one QUIC DATAGRAM frame holding the name and the payload,
    // never held behind a lost packet and never resent; datagrams the server
    // sends that start with a registered channel's name reach its callback
    // (without the name). The channel still opens with openStream() and
    // falls back to that stream while the server takes no datagrams. A send
    // longer than the path carries in one packet is refused (false, with a
    // log line giving both sizes). Stream, the default, changes nothing.
    NaloQuicClient* setChannelDelivery(const char* _channelName, ChannelDelivery _delivery);
    // The delivery the channel's sends use on the current connection now:
    // Datagram only once the server has said it takes datagrams.
    ChannelDelivery channelDelivery(const char* _channelName);

    // --- Frames that expire (opt-in) -----------------------------------------
    // A channel send of one whole frame that is worth sending only while it
    // is fresh (a video frame on a link slower than the encoder): if none of
    // it has begun to leave within _maxAgeMs (1 to
    // FrameExpiry::MAX_FRAME_AGE_MS) of this call, the frame is withdrawn
    // whole from the channel's queue and never sent. A frame that has begun
    // to leave always goes out entire, so the server receives whole frames,
    // in order, with none cut. A withdrawn frame is counted in
    // expiredFrames() and told to the channel's expired-frame callback; its
    // bytes leave pendingBytes() at once. Refused as send() is (and
    // TransportRefused for an age outside the range). Against a transport
    // without expiring sends (a system msquic) frames are sent without
    // their age, with one log line. The plain send() never expires.
    bool sendFrame(const char* _channelName, const unsigned char* _data, size_t _size, uint32_t _maxAgeMs);
    CallResult trySendFrame(const char* _channelName, const unsigned char* _data, size_t _size,
                            uint32_t _maxAgeMs);
    // Frames of the channel that expired since the client was made (across
    // reconnects); any thread. channelStats() carries the same counts.
    ExpiredFrameCounts expiredFrames(const char* _channelName);
    // Called once for each of the channel's frames that expired, with the
    // channel's name and the frame's size, on the transport thread that
    // withdrew it (as channel callbacks are) and with no lock of the library
    // held: a good place to ask the encoder for a key frame. Any thread;
    // applies to frames that expire from then on; an empty function removes it.
    NaloQuicClient* setFrameExpiredCallback(const char* _channelName, FrameExpiredCallback _callback);
    // Called with the rate "vid_" can aim at, in bits per second: the
    // connection's estimate of what the path delivers (linkStats()'s
    // delivery-rate estimate; its congestion window per round trip where
    // that is 0) minus what "imu_" and the other channels used over the
    // last interval. Told when it changed by more than
    // TargetRateFollower::MIN_CHANGE_FRACTION (10%) since the last call, and
    // never more often than every TargetRateFollower::MIN_INTERVAL (100 ms);
    // the first call comes about one interval after channel sends start
    // completing. The estimate is sampled as channel sends complete, so a
    // channel that sends nothing hears nothing new. Runs on a transport
    // thread, as channel callbacks do, with no lock of the library held.
    // Any thread, any time; an empty function stops it. Off by default.
    NaloQuicClient* setTargetRateCallback(std::function<void(uint64_t bitsPerSecond)> _callback);

    // --- Moving networks --------------------------------------------------------
    // When the device's network changes (the OS reports a new address, or a
    // NAT is known to have dropped the mapping), these move the current
    // connection without a new handshake: rebind() to another local address
    // ("127.0.0.2", "10.0.0.5:40000"; without a port the system picks one),
    // migrate() to a new port on the address in use. Channels and their
    // callbacks stay as they are and no byte is lost; if the server cannot be
    // reached from the new address the connection moves back by itself.
    // False (with a log line giving the reason) when not connected or
    // refused. Same threading as send(): the thread that makes the channel
    // calls, never from a callback.
    bool rebind(const std::string& localAddress);
    bool migrate();
    // --- Reconnect (opt-in) ----------------------------------------------------
    // With an enabled policy, an established connection lost to the network
    // or to a server that went away is replaced by the client itself: the
    // state goes to Reconnecting; a thread of the client connects again to
    // the same host and port with the last resumption ticket, reopens the
    // channels that were open (the registered callbacks stay) and reports
    // Connected, or Failed with the reason once the policy's attempts are
    // spent or the server refused. While Reconnecting every send is refused
    // (false, with a log line) and openStream too; closeStream is remembered.
    // Set before connect(); a disabled policy (the default) changes nothing.
    void setReconnectPolicy(ReconnectPolicy _policy);
    // Reconnects that ended Connected since the client was made; any thread.
    uint64_t reconnectCount();

    // --- Readiness and what the link does (NaloQuicClientObserve.cpp) -----------
    // Blocks until the current connection is usable (true, isConnected() is
    // then true too), has failed or been closed (false; lastFailure() says
    // why), or timeoutMs passed (false). Returns as soon as the state
    // changes, waiting through a reconnect under way; false at once before
    // any connect(). Any thread except a state callback.
    bool waitConnected(uint32_t timeoutMs);
    // The current connection's link as the transport sees it; any thread.
    // All zeros before a connection's handshake is done.
    LinkStats linkStats();
    // One channel's send record since the client was made (it outlives
    // reconnects); all zeros for a channel that never sent. Any thread.
    ChannelStats channelStats(const char* _channelName);

    // --- Before initialize() (NaloQuicClientObserve.cpp) ------------------------
    // Chainable; each is logged and ignored once initialize() has run.
    // A PEM file of CA certificates trusted besides the system store and
    // SSL_CERT_FILE / SSL_CERT_DIR (for a server whose CA the device does not
    // know). initialize() fails, with a log line naming the file and the
    // reason, when it does not exist or holds no certificate.
    NaloQuicClient* setTrustedCaFile(const char* _pemPath);
    // How long a handshake may go without an answer before the connection
    // fails (default 10000 ms).
    NaloQuicClient* setHandshakeTimeout(uint32_t _ms);
    // How long a connection may go without a packet from the server before
    // it ends (default 30000 ms; 0: none, the server's idle timeout decides).
    NaloQuicClient* setIdleTimeout(uint32_t _ms);
    // Sends a keep-alive when nothing was sent for this long, so a NAT keeps
    // its mapping and the idle timeout never fires on a quiet channel
    // (default 0: off).
    NaloQuicClient* setKeepAlive(uint32_t _ms);

    // --- Before connect() (NaloQuicClientObserve.cpp) ----------------------------
    // Each connection the client makes from now on (reconnects included)
    // writes one qlog file into dir, named after its original destination
    // connection id ("<hex id>.sqlog", JSON text sequences; qvis opens it).
    // The transport writes it in batches from a thread of its own. A
    // directory that cannot be written leaves the connection working without
    // a qlog (and a transport log line). Empty or null: no qlog.
    NaloQuicClient* setQlogDirectory(const char* _dir);
    // Called for every UDP socket the transport opens for this client (at
    // connect, after rebind() or migrate(), on every reconnect), before the
    // socket is bound, connected or sends anything, with the socket and its
    // family (AF_INET, AF_INET6): the place to tie it to a network
    // (android_setsocknetwork, SO_MARK, SO_BINDTODEVICE). Returning false
    // fails that socket: a connect fails with the reason "socket refused by
    // the socket hook", a rebind or migrate is refused. Runs on a transport
    // thread; it must not call back into the client. Empty: no hook.
    NaloQuicClient* setSocketHook(std::function<bool(int fd, int family)> _hook);

    // --- Prints --------------------------------------------------------------------
    // Where the library's prints go ("Connecting...", a "*" per send,
    // "Destroying NaloQuicClient...", ...): by default standard output; with
    // a sink, each print's exact text is handed to it instead (on the
    // printing thread, line feeds included); an empty function silences
    // them. Process-wide, any thread. Log lines are not prints: they go to
    // the Android log (on Linux, standard error; see platform/androidlog).
    static void setPrintSink(std::function<void(const char*)> _sink);

    // --- Content service and HTTP --------------------------------------------
    // Returned texts stay valid until the same operation is called again on
    // the same thread (they are kept per thread, so calls may run at once).
    // Each call blocks for one exchange over a fresh TCP connection: a wait
    // without progress ends after TCP_IO_TIMEOUT (10 s) and the whole
    // exchange within TCP_EXCHANGE_DEADLINE (60 s); failures give the empty
    // text.

    // The content list, or an empty text on failure.
    const char* getContentInfos(const char* host, uint16_t port);
    // The same, and *_data set to a copy the caller owns and frees with
    // delete[] (a NUL-terminated new[] array, also the returned pointer). On
    // failure *_data is left as it was and an empty text is returned.
    const char* getContentInfos(const char* host, uint16_t port, char** _data);
    const char* requestHttp11Get(const char* host, const char* path, uint16_t port, const char* queryString);
    const char* requestHttp11Post(const char* host, const char* path, uint16_t port, const char* body,
                                  const char* _contentType);
    const char* requestHttp3(const char* host, const char* path, uint16_t port);
    // The binary-safe HTTP/1.1 call: the status, every head field and the
    // body as bytes (zero bytes included), or the outcome and a sentence
    // saying why the exchange failed (with the body bytes that had arrived).
    // Blocks the calling thread for one exchange over a fresh TCP connection:
    // each wait ends after request.limits.ioTimeout (10 s) without progress
    // and the whole exchange within request.limits.deadline (60 s), so a
    // server that trickles bytes cannot hold the thread longer. Needs no
    // initialize(); any thread, several at once.
    Http11Reply requestHttp11(const Http11Request& request);

private:
    bool initMsQuic();
    bool initCredentials();
    void closeMsQuic();
    void internalLog(std::string _msg);
    void internalLogWAddr(std::string _msg);
    QUIC_SEND_FLAGS getQuicSendFlags(int _val);
    // A channel send on the current connection (a frame that expires when
    // frame is given); refused while reconnecting or without a connection.
    CallResult sendOnCurrent(const uint8_t* _data, size_t _size, QUIC_SEND_FLAGS flags,
                             const char* _channelName, const ExpiringFrame* frame);
    // Fetches the content list; false (text untouched) when the exchange or
    // the answer fails.
    bool fetchContentInfos(const char* host, uint16_t port, std::string& text);
    // Deletes the replaced connections whose handle has closed.
    void reapRetiredConnections();
    // The current connection; null before the first connect.
    std::shared_ptr<NaloQuicConnection> current();
    // A send, open or close refused because a reconnect is under way.
    bool refusedWhileReconnecting(const char* what, const char* channel, size_t size);
    // A copy of the callbacks registered so far, for a new connection.
    ChannelCallbackMap callbacks();
    // A copy of the deliveries set so far, for a new connection.
    ChannelDeliveries deliveries();
    // trySend without the channel's send record.
    CallResult sendToCurrent(const uint8_t* _data, size_t _size, int _sendFlag, const char* _channelName);
    // What every connection takes before its start: the socket hook and the
    // qlog directory (NaloQuicClientObserve.cpp).
    void prepareConnection(NaloQuicConnection& connection);
    // Puts the timeouts set before initialize() into the settings.
    void applyTimeouts();
    // The trusted CA file is there and holds a certificate; false with a log line.
    bool checkTrustedCaFile();

    // Reconnect machinery (clientReconnect.cpp; the shared state in
    // reconnectState.h).
    void armReconnect(const std::shared_ptr<NaloQuicConnection>& connection);
    void reconnectLoop();
    // One loss: attempts until Connected, a refusal or the policy's end.
    void reconnectAfterLoss(const ReconnectState::Loss& loss);
    // Makes an attempt resuming with ticket the current connection, starts
    // it and reopens the open channels on it.
    std::shared_ptr<NaloQuicConnection> startAttempt(const std::vector<uint8_t>& ticket, bool& started);
    void reopenChannels(NaloQuicConnection& attempt);
    // Stops a reconnect under way and waits until its thread is idle.
    void cancelReconnect();
    void stopReconnectThread();
    void noteChannelOpened(const std::string& channel);
    void noteChannelClosed(const std::string& channel);

    const QUIC_API_TABLE* msQuic = nullptr;
    const QUIC_REGISTRATION_CONFIG RegConfig = {"arvr", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
    HQUIC Registration = nullptr;
    HQUIC Configuration = nullptr;
    QUIC_SETTINGS Settings{};
    std::string NQCTAG = "NaloQuicClient";
    std::string logPath;
    std::string logLevel;
    const uint32_t version = 0xff00001d; // the QUIC version "h3-29" / "hq-29" name
    std::shared_ptr<quic::quicutils::Helpers> helper;
    bool initialized = false;
    bool quicActivated;
    bool vvMode = false;
    uint64_t receiveLimitBytes_ = QuicStream::MAX_RECEIVE_ACCUMULATION_BYTES;
    bool usableWithoutTicket_ = false;
    bool realtimeMode = false;
    uint32_t replyTimeoutMs_ = NaloQuicConnection::MAX_VV_REPLY_WAIT_MS;
    std::shared_ptr<Http11> http11Agent;
    // Guarded by currentMutex_ (the reconnect thread replaces it).
    std::shared_ptr<NaloQuicConnection> quicConnection_;
    std::shared_ptr<connection::tcp::TcpDecapsulator> tcpDecap_;
    QUIC_BUFFER* SupportedALPNs;
    // Held by connect() while it builds and starts a connection.
    std::mutex connMutex_;
    // Under currentMutex_: registerCallback writes it while the reconnect
    // thread may copy it into an attempt.
    ChannelCallbackMap callbackMap_;
    ChannelDeliveries deliveries_; // under currentMutex_, like callbackMap_
    std::function<void(unsigned char*, unsigned long)> testCallback_;
    QUIC_BUFFER playerALPNs[5];
    QUIC_BUFFER kinectALPNs[5];
    QUIC_BUFFER cgALPNs[5];

    MsQuicLoader loader_;
    std::vector<std::shared_ptr<NaloQuicConnection>> retiredConnections_; // under currentMutex_
    // Held only for the pointer swaps, callbackMap_ and the fields below;
    // never across a call into the transport or the state callback. Lock
    // order, outer first: connMutex_, reopenMutex_, currentMutex_, the
    // reconnect state's lock, then a connection's own (naloQuicConnection.h).
    std::mutex currentMutex_;
    std::string lastHost_; // where the last connect() went
    uint16_t lastPort_ = 0;
    std::string videoChannel_; // the channel open in the data slot, if any
    bool imuOpen_ = false;     // the motion slot's channel is open
    // Held while the reconnect thread reopens channels, so a closeStream of
    // the app never meets it halfway.
    std::mutex reopenMutex_;
    std::shared_ptr<ReconnectState> reconnect_;
    // Shared with every connection the client makes, so the state, the last
    // failure and the backlog caps outlive a reconnect.
    const std::shared_ptr<ConnectionHealth> health_;
    const std::shared_ptr<ChannelBacklog> backlog_;
    // Expired frames per channel; outlives every connection.
    FrameExpiry frameExpiry_;
    // The target-rate callback and its follower, shared with every connection.
    const std::shared_ptr<TargetRate> targetRate_ = std::make_shared<TargetRate>();
    const std::string addressText_; // this object's address, formatted once

    // Set before initialize() / connect() (NaloQuicClientObserve.cpp); read
    // by initialize(), connect() and the reconnect thread.
    std::string trustedCaFile_;
    std::optional<uint32_t> handshakeTimeoutMs_;
    std::optional<uint32_t> idleTimeoutMs_;
    std::optional<uint32_t> keepAliveMs_;
    std::mutex extrasMutex_; // the two below: connect() and reconnects read them
    std::string qlogDirectory_;
    std::shared_ptr<const NaloQuicConnection::SocketHook> socketHook_;
};

} // namespace quicclient::client
