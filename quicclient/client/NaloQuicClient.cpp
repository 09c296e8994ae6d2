// NaloQuicClient: lifecycle, QUIC runtime setup, channel and connection calls.
// The content-service and HTTP calls are in NaloQuicClientContent.cpp.

#include "quicclient/client/NaloQuicClient.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/androidlog/androidLog.h"
#include "quicclient/connection/detail/logText.h"
#include "quicclient/utils/printSink.h"

// Must match the size of the role arrays in the class: ConfigurationOpen reads this many entries
// from SupportedALPNs, so a larger value would read past the end.
const uint32_t AlpnCount = 5;

namespace quicclient::client {

namespace {

// The settings allow the server this many concurrent bidirectional streams
// towards the client; it is the only setting the client changes.
constexpr uint16_t kPeerBidiStreamCount = 20000;
// Bits of QUIC_SETTINGS::IsSetFlags. The transport takes a settings field into account only when
// its bit is set, so a value written without its bit has no effect.
constexpr uint64_t kPeerBidiStreamCountIsSet = uint64_t{1} << 18;
constexpr uint64_t kCongestionControlAlgorithmIsSet = uint64_t{1} << 17;

// Answer of getNumQuicConnections, whatever the client's state.
constexpr uint32_t kNumQuicConnections = 3400;

// Entries 0-3 of every role's ALPN list; entry 4 names the role.
constexpr const char* kCommonAlpns[4] = {"h3-29", "hq-29", "h3", "h2"};

// The entries point at the text itself and copy nothing, so role has to outlive the array; the
// string literals passed by the constructor do. Lengths leave out the terminating zero: "player"
// gives 6.
void fillAlpns(QUIC_BUFFER (&alpns)[5], const char* role)
{
    auto entry = [](const char* text) {
        // The transport only reads ALPN bytes; QUIC_BUFFER merely lacks const.
        return QUIC_BUFFER{static_cast<uint32_t>(std::strlen(text)),
                           reinterpret_cast<uint8_t*>(const_cast<char*>(text))};
    };
    for (int i = 0; i < 4; ++i) {
        alpns[i] = entry(kCommonAlpns[i]);
    }
    alpns[4] = entry(role);
}

} // namespace

NaloQuicClient::NaloQuicClient(const char* _logPath, const char* _logLevel, bool _useQuic,
                               uint16_t _streamCount)
    : NaloQuicClient(_logPath, _logLevel, _useQuic, _streamCount,
                     MsQuicLoader{&MsQuicOpenVersion, &MsQuicClose})
{}

// Touches no part of the QUIC runtime; that is opened by initialize(). Null texts become empty
// strings because a std::string must not be built from a null pointer.
NaloQuicClient::NaloQuicClient(const char* _logPath, const char* _logLevel, bool _useQuic,
                               uint16_t _streamCount, MsQuicLoader _loader)
    : logPath(_logPath ? _logPath : ""), logLevel(_logLevel ? _logLevel : ""), quicActivated(_useQuic),
      tcpDecap_(std::make_shared<connection::tcp::TcpDecapsulator>()), loader_(_loader),
      health_(std::make_shared<ConnectionHealth>()), backlog_(std::make_shared<ChannelBacklog>()),
      addressText_(detail::pointerText(this))
{
    (void)_streamCount; // accepted for interface compatibility; the settings fix the stream count
    fillAlpns(playerALPNs, "player");
    fillAlpns(kinectALPNs, "kinect");
    fillAlpns(cgALPNs, "cg");
    // The player role applies unless a setClientAs call picks another before initialize().
    SupportedALPNs = playerALPNs;
}

// Tears down from the users of the runtime to the runtime itself: the reconnect thread, the
// current connection, the replaced ones, then the configuration, registration and API table. An
// exception must not leave a destructor, where it would end the process, so the whole sequence
// sits in a try block.
NaloQuicClient::~NaloQuicClient()
{
    quic::quicutils::printText("Destroying NaloQuicClient...\n");
    try {
        stopReconnectThread(); // before anything it could touch goes
        closeConnections();
        std::vector<std::shared_ptr<NaloQuicConnection>> retired;
        {
            std::lock_guard<std::mutex> lock(currentMutex_);
            quicConnection_.reset();
            // Moved into a local list so that the closing below runs without currentMutex_, which
            // is not to be held across calls into the transport.
            retired.swap(retiredConnections_);
        }
        // Replaced connections still shutting down are closed now: the
        // registration cannot close while any of them holds a handle.
        for (auto& connection : retired) {
            if (!connection->isHandleClosed()) {
                connection->closeConnection();
            }
        }
        retired.clear();
        health_->stop();
        closeMsQuic();
    } catch (...) {}
    quic::quicutils::printText("NaloQuicClient destroyed\n");
}

// With quicActivated off this succeeds and leaves msQuic null, and connect() then returns false.
// When a step fails, initialized stays false, which makes connect() and the channel sends refuse;
// whatever had been opened by then is released by closeMsQuic() in the destructor.
bool NaloQuicClient::initialize()
{
    helper = std::make_shared<quic::quicutils::Helpers>();
    http11Agent = std::make_shared<Http11>();
    if (quicActivated) {
        if (!initMsQuic()) {
            return false;
        }
        if (!initCredentials()) {
            return false;
        }
    }
    initialized = true;
    return true;
}

bool NaloQuicClient::initMsQuic()
{
    const void* table = nullptr;
    QUIC_STATUS Status = loader_.open(QUIC_API_VERSION_2, &table);
    if (QUIC_FAILED(Status)) {
        quic::quicutils::printText("\nMsQuicOpen Failed\n");
        return false;
    }
    msQuic = static_cast<const QUIC_API_TABLE*>(table);
    Status = msQuic->RegistrationOpen(&RegConfig, &Registration);
    if (QUIC_FAILED(Status)) {
        // closeMsQuic() tells from null what there is to close, so a failed open must leave null
        // behind.
        Registration = nullptr;
        quic::quicutils::printText("\nFailed MsQuic RegistrationOpen\n");
        return false;
    }
    return true;
}

// Fills the settings, opens the configuration with them and loads the credentials into it. The
// role's ALPN list and realtimeMode are read here, so changing either afterwards does not alter
// the opened configuration.
bool NaloQuicClient::initCredentials()
{
    std::memset(&Settings, 0, sizeof Settings);
    Settings.PeerBidiStreamCount = kPeerBidiStreamCount;
    Settings.IsSetFlags = kPeerBidiStreamCountIsSet;
    if (realtimeMode) {
        // The transport maps BBR to its loss-tolerant controller.
        Settings.CongestionControlAlgorithm = QUIC_CONGESTION_CONTROL_ALGORITHM_BBR;
        Settings.IsSetFlags |= kCongestionControlAlgorithmIsSet;
    }
    // Has to come after the memset and the plain assignment to IsSetFlags, which would wipe the
    // timeouts, and before ConfigurationOpen, which is given the settings.
    applyTimeouts();
    QUIC_STATUS status = msQuic->ConfigurationOpen(Registration, SupportedALPNs, AlpnCount, &Settings,
                                                   sizeof(QUIC_SETTINGS), nullptr, &Configuration);
    if (QUIC_FAILED(status)) {
        Configuration = nullptr;
        quic::quicutils::printText("\nFailed ConfigurationOpen\n");
        return false;
    }
    if (realtimeMode) {
        // Only our own transport knows the short queue; with another msquic
        // realtime mode is the controller alone.
        const BOOLEAN shortQueue = TRUE;
        msQuic->SetParam(Configuration, QUIC_PARAM_CONFIGURATION_SHORT_QUEUE, sizeof shortQueue, &shortQueue);
    }
    QUIC_CREDENTIAL_CONFIG CredConfig;
    std::memset(&CredConfig, 0, sizeof CredConfig);
    // No certificate of the client's own is presented; the flag below marks the credentials as
    // those of the connecting side.
    CredConfig.Type = QUIC_CREDENTIAL_TYPE_NONE;
    CredConfig.Flags = QUIC_CREDENTIAL_FLAG_CLIENT;
    if (!trustedCaFile_.empty()) {
        if (!checkTrustedCaFile()) {
            return false;
        }
        CredConfig.Flags |= QUIC_CREDENTIAL_FLAG_SET_CA_CERTIFICATE_FILE;
        CredConfig.CaCertificateFile = trustedCaFile_.c_str();
    }
    status = msQuic->ConfigurationLoadCredential(Configuration, &CredConfig);
    if (QUIC_FAILED(status)) {
        if (!trustedCaFile_.empty()) {
            internalLog("trusted CA file " + trustedCaFile_ + ": no certificate could be loaded from it");
        }
        quic::quicutils::printText("\nFailed ConfigurationLoadCredential\n");
        return false;
    }
    return true;
}

// Closes in the reverse order of opening, since the configuration belongs to the registration and
// both are closed through the table. Each pointer is checked and then cleared, so this also works
// after an initialization that stopped halfway, and a second call does nothing.
void NaloQuicClient::closeMsQuic()
{
    if (msQuic == nullptr) {
        return;
    }
    if (Configuration != nullptr) {
        msQuic->ConfigurationClose(Configuration);
        Configuration = nullptr;
    }
    if (Registration != nullptr) {
        msQuic->RegistrationClose(Registration);
        Registration = nullptr;
    }
    loader_.close(msQuic);
    msQuic = nullptr;
}

// Only redirects the pointer that initCredentials() hands to ConfigurationOpen, so the role has to
// be chosen before initialize(). The last role chosen wins.
NaloQuicClient* NaloQuicClient::setClientAsPlayer()
{
    SupportedALPNs = playerALPNs;
    return this;
}

NaloQuicClient* NaloQuicClient::setClientAsKinect()
{
    SupportedALPNs = kinectALPNs;
    return this;
}

NaloQuicClient* NaloQuicClient::setClientAsCG()
{
    SupportedALPNs = cgALPNs;
    return this;
}

void NaloQuicClient::setChannelErrorCallback(ChannelErrorCallback _callback)
{
    health_->setChannelErrorCallback(std::move(_callback));
}

NaloQuicClient* NaloQuicClient::setReceiveAccumulationLimit(uint64_t _limitBytes)
{
    receiveLimitBytes_ = _limitBytes;
    return this;
}

NaloQuicClient* NaloQuicClient::setVVReplyTimeout(uint32_t _timeoutMs)
{
    replyTimeoutMs_ = _timeoutMs;
    return this;
}

NaloQuicClient* NaloQuicClient::setUsableWithoutTicket(bool _usable)
{
    usableWithoutTicket_ = _usable;
    return this;
}

// connect() passes this to the new connection together with testCallback_, so both should be set
// before it.
NaloQuicClient* NaloQuicClient::setVVMode(bool _val)
{
    vvMode = _val;
    return this;
}

NaloQuicClient* NaloQuicClient::setRealtimeMode(bool _val)
{
    realtimeMode = _val;
    return this;
}

void NaloQuicClient::setTestCallback(std::function<void(unsigned char*, unsigned long)> _testCallback)
{
    testCallback_ = std::move(_testCallback);
}

const QUIC_API_TABLE* NaloQuicClient::getMsQuic()
{
    return msQuic;
}

void NaloQuicClient::internalLog(std::string _msg)
{
    // The message goes in as an argument and not as the format, so a percent sign in it, from a
    // file path for instance, is printed as it stands.
    __android_log_print(ANDROID_LOG_INFO, NQCTAG.c_str(), "%s", _msg.c_str());
}

void NaloQuicClient::internalLogWAddr(std::string _msg)
{
    __android_log_print(ANDROID_LOG_INFO, NQCTAG.c_str(), "<%s> %s", addressText_.c_str(), _msg.c_str());
}

// The reconnect is cancelled first; otherwise its thread could put a new connection in place after
// current() was read, and that one would stay open. quicConnection_ itself is kept, so current()
// still returns the closed connection until a later connect() replaces it.
void NaloQuicClient::closeConnections()
{
    internalLog("Closing connections");
    cancelReconnect();
    if (std::shared_ptr<NaloQuicConnection> connection = current()) {
        connection->shutdownConnection();
        connection->closeConnection();
        // A connection lost to a reconnect that is now cancelled reports
        // nothing by itself: its end is the application's close.
        connection->endReconnect(nullptr);
    }
}

// Hands out a shared pointer, so a caller's connection stays alive for the whole call even if
// connect() or the reconnect thread replaces it meanwhile. The lock covers the copy alone and is
// free again before the connection is used.
std::shared_ptr<NaloQuicConnection> NaloQuicClient::current()
{
    std::lock_guard<std::mutex> lock(currentMutex_);
    return quicConnection_;
}

// A second registration under the same name replaces the first. The name must not be null: it is
// turned into a string directly.
void NaloQuicClient::registerCallback(const char* _channelName,
                                      std::function<void(unsigned char*, unsigned long)> _callback)
{
    std::lock_guard<std::mutex> lock(currentMutex_);
    callbackMap_[std::string(_channelName)] = std::move(_callback);
}

ChannelCallbackMap NaloQuicClient::callbacks()
{
    std::lock_guard<std::mutex> lock(currentMutex_);
    return callbackMap_;
}

// A connection whose handle is still open is left in the list for a later connect() or for the
// destructor, because events can still reach it.
void NaloQuicClient::reapRetiredConnections()
{
    std::lock_guard<std::mutex> lock(currentMutex_);
    for (auto it = retiredConnections_.begin(); it != retiredConnections_.end();) {
        if ((*it)->isHandleClosed()) {
            it = retiredConnections_.erase(it);
        } else {
            ++it;
        }
    }
}

// Shuts down the connection in use, builds and configures a new one, makes it current and starts
// it. True means that the start was accepted, not that the connection is usable yet;
// waitConnected() tells that.
bool NaloQuicClient::connect(const char* _host, uint16_t _port)
{
    // State changes made while connMutex_ is held reach the callback after
    // it is released (this is destroyed after the lock below).
    ConnectionHealth::DeferredDelivery holdStateChanges(*health_);
    quic::quicutils::printText("Connecting...\n");
    if (!initialized) {
        quic::quicutils::printText("\nNaloQuicClient is not initialized");
        return false;
    }
    if (!quicActivated || msQuic == nullptr) {
        return false; // initialized without the QUIC runtime: nothing to connect with
    }
    cancelReconnect(); // an app's connect replaces whatever a reconnect was doing
    reapRetiredConnections();
    if (std::shared_ptr<NaloQuicConnection> previous = current()) {
        quic::quicutils::printText("\nClosing current streams and connection...\n");
        // Only shut down here, not closed: the object moves to retiredConnections_ below and is
        // deleted once its handle has closed.
        previous->shutdownConnection();
        previous->endReconnect(nullptr);
    }
    std::lock_guard<std::mutex> lock(connMutex_);
    // callbacks() copies the map under currentMutex_, so a registration made later does not change
    // what this connection calls.
    auto connection = std::make_shared<NaloQuicConnection>(Registration, Configuration, msQuic, callbacks());
    internalLog(detail::pointerText(connection.get()));
    // All of this setup comes before connectQuicServer(): once the connection is started, its
    // events arrive on transport threads and need the health, backlog and limits in place.
    connection->attachHealth(health_);
    connection->attachBacklog(backlog_);
    connection->attachTargetRate(targetRate_);
    connection->setChannelDeliveries(deliveries());
    connection->setVVMode(vvMode, testCallback_);
    connection->setReceiveLimit(receiveLimitBytes_);
    connection->setUsableWithoutTicket(usableWithoutTicket_);
    prepareConnection(*connection);
    connection->setReplyTimeout(replyTimeoutMs_);
    armReconnect(connection);
    {
        std::lock_guard<std::mutex> currentLock(currentMutex_);
        if (quicConnection_) {
            // Deleted once its shutdown has completed and its handle is closed.
            retiredConnections_.push_back(std::move(quicConnection_));
        }
        // Made current before the start, and left so if the start fails; the next connect() then
        // retires it like any other.
        quicConnection_ = connection;
        lastHost_ = _host != nullptr ? _host : "";
        lastPort_ = _port;
        // The new connection has no open channels, so the record of those a reconnect would reopen
        // starts empty too.
        videoChannel_.clear();
        imuOpen_ = false;
    }
    if (connection->connectQuicServer(std::string(_host), _port, false)) {
        quic::quicutils::printText("Connected to the QUIC server...\n");
        return true;
    }
    quic::quicutils::printText("\nFailed to connect\n");
    return false;
}

// Only the listed numbers are understood, not every sum of them: 6 gives START and FIN together,
// while 3 has no case of its own and ends in the default, FIN alone.
QUIC_SEND_FLAGS NaloQuicClient::getQuicSendFlags(int _val)
{
    switch (_val) {
    case 0: return QUIC_SEND_FLAG_NONE;
    case 1: return QUIC_SEND_FLAG_ALLOW_0_RTT;
    case 2: return QUIC_SEND_FLAG_START;
    case 4: return QUIC_SEND_FLAG_FIN;
    case 6: return QUIC_SEND_FLAG_START | QUIC_SEND_FLAG_FIN;
    case 8: return QUIC_SEND_FLAG_DGRAM_PRIORITY;
    case 16: return QUIC_SEND_FLAG_DELAY_SEND;
    default: return QUIC_SEND_FLAG_FIN;
    }
}

bool NaloQuicClient::send(const uint8_t* _data, size_t _size, int _sendFlag, const char* _channelName)
{
    return trySend(_data, _size, _sendFlag, _channelName).ok();
}

// Wraps sendToCurrent() with the channel's send record; a null name stands for the empty one.
CallResult NaloQuicClient::trySend(const uint8_t* _data, size_t _size, int _sendFlag,
                                   const char* _channelName)
{
    const std::string key = Channel(_channelName != nullptr ? _channelName : "").backlogKey();
    // Noted before the hand-over because the transport may complete a send on its own thread
    // before sendToCurrent() returns. A refused send is then reported with the same key and size.
    backlog_->noteSending(key, _size);
    CallResult result = sendToCurrent(_data, _size, _sendFlag, _channelName);
    if (!result.ok()) {
        backlog_->noteRefused(key, _size);
    }
    return result;
}

CallResult NaloQuicClient::sendToCurrent(const uint8_t* _data, size_t _size, int _sendFlag,
                                         const char* _channelName)
{
    if (!initialized) {
        quic::quicutils::printText("\nNaloQuicClient is not initialized\n");
        return CallResult::refused(Refusal::NotInitialized);
    }
    return sendOnCurrent(_data, _size, getQuicSendFlags(_sendFlag), _channelName, nullptr);
}

// The shared path of channel sends, with frame null for a plain one. A reconnect is checked before
// the connection, because meanwhile current() may still return the lost connection or an attempt
// that is not ready.
CallResult NaloQuicClient::sendOnCurrent(const uint8_t* _data, size_t _size, QUIC_SEND_FLAGS flags,
                                         const char* _channelName, const ExpiringFrame* frame)
{
    internalLogWAddr("quicConnection");
    if (refusedWhileReconnecting("send", _channelName, _size)) {
        return CallResult::refused(Refusal::Reconnecting);
    }
    std::shared_ptr<NaloQuicConnection> connection = current();
    if (!connection) {
        return CallResult::refused(Refusal::NoConnection);
    }
    // Has to precede the cast below, which keeps the low 32 bits only: a size of 4294967301 would
    // go out as 5 bytes.
    if (_size > UINT32_MAX) {
        internalLogWAddr("send refused: size does not fit 32 bits");
        return CallResult::refused(Refusal::TooLarge); // a send is never silently cut short
    }
    CallResult result =
        connection->sendOnChannel(_data, static_cast<uint32_t>(_size), flags,
                                  Channel(_channelName != nullptr ? _channelName : ""), frame);
    if (!result.ok() && refusedWhileReconnecting(nullptr, nullptr, 0)) {
        // The connection was lost to a reconnect while this send was on its
        // way: the reconnect is the reason.
        result.refusal = Refusal::Reconnecting;
    }
    return result;
}

// Sends without naming a channel and does not pass through trySend(), so no send record is made
// here and the caller learns only that the send failed, not why.
bool NaloQuicClient::send(uint8_t* _data, size_t _size, int _sendFlag)
{
    const QUIC_SEND_FLAGS flags = getQuicSendFlags(_sendFlag);
    if (refusedWhileReconnecting("send", nullptr, _size)) {
        return false;
    }
    std::shared_ptr<NaloQuicConnection> connection = current();
    if (!connection) {
        return false;
    }
    if (_size > UINT32_MAX) {
        internalLogWAddr("send refused: size does not fit 32 bits");
        return false;
    }
    return connection->send(_data, static_cast<uint32_t>(_size), flags);
}

bool NaloQuicClient::openStream(const char* _channelName)
{
    return tryOpenStream(_channelName).ok();
}

// The channel is noted as open only after the connection has opened it, so a refused open is not
// repeated by a later reconnect.
CallResult NaloQuicClient::tryOpenStream(const char* _channelName)
{
    if (refusedWhileReconnecting("openStream", _channelName, 0)) {
        return CallResult::refused(Refusal::Reconnecting);
    }
    std::shared_ptr<NaloQuicConnection> connection = current();
    if (!connection) {
        return CallResult::refused(Refusal::NoConnection);
    }
    internalLogWAddr("opening stream");
    const std::string channel(_channelName != nullptr ? _channelName : "");
    const CallResult result = connection->openOnChannel(Channel(channel));
    if (result.ok()) {
        noteChannelOpened(channel);
    }
    return result;
}

// The close is noted even when there is no connection to act on, which is how a close during a
// reconnect keeps the channel from being reopened. The name must not be null.
void NaloQuicClient::closeStream(const char* _channelName)
{
    const std::string channel(_channelName);
    // The reconnect thread reopens channels under reopenMutex_: a close
    // lands either before (not reopened) or after (closed on the new one).
    std::lock_guard<std::mutex> reopenLock(reopenMutex_);
    noteChannelClosed(channel);
    // current() takes currentMutex_ while reopenMutex_ is held; taking the two in the opposite
    // order elsewhere could deadlock.
    if (std::shared_ptr<NaloQuicConnection> connection = current()) {
        connection->closeStream(channel);
    }
}

bool NaloQuicClient::rebind(const std::string& localAddress)
{
    if (refusedWhileReconnecting("rebind", nullptr, 0)) {
        return false;
    }
    std::shared_ptr<NaloQuicConnection> connection = current(); // a reconnect may swap it
    if (!connection) {
        internalLogWAddr("rebind refused: not connected");
        return false;
    }
    return connection->rebind(localAddress);
}

bool NaloQuicClient::migrate()
{
    if (refusedWhileReconnecting("migrate", nullptr, 0)) {
        return false;
    }
    std::shared_ptr<NaloQuicConnection> connection = current(); // a reconnect may swap it
    if (!connection) {
        internalLogWAddr("migrate refused: not connected");
        return false;
    }
    return connection->migrate();
}

// While a reconnect is under way the answer is false without asking the connection, in line with
// the sends, which are refused during that time.
bool NaloQuicClient::isConnected()
{
    if (refusedWhileReconnecting(nullptr, nullptr, 0)) {
        return false;
    }
    std::shared_ptr<NaloQuicConnection> connection = current();
    return connection ? connection->isFullyConnected() : false;
}

// The shared pointer is gone on return, so the raw one does not keep the connection alive: the
// client still owns it and may delete it after a later connect() or reconnect. Null before the
// first connect().
NaloQuicConnection* NaloQuicClient::getConnection()
{
    return current().get();
}

size_t NaloQuicClient::getStreamSize()
{
    std::shared_ptr<NaloQuicConnection> connection = current();
    return connection ? connection->getStreamMapSize() : 0;
}

uint32_t NaloQuicClient::getNumQuicConnections()
{
    return kNumQuicConnections;
}

// Asks health_ and not the connection, so there is an answer before the first connect() and while
// connections are being exchanged.
ConnectionState NaloQuicClient::connectionState()
{
    return health_->state();
}

ConnectionFailure NaloQuicClient::lastFailure()
{
    return health_->lastFailure();
}

void NaloQuicClient::setStateCallback(ConnectionStateCallback _callback)
{
    health_->setCallback(std::move(_callback));
}

// A null name is taken as the empty one, here and in setSendBacklogCap(), so null never reaches
// backlog_.
uint64_t NaloQuicClient::pendingBytes(const char* _channelName)
{
    return backlog_->pendingBytes(_channelName != nullptr ? _channelName : "");
}

// The cap is stored in the backlog shared by the client's connections, so it stays in force after
// another connect() and need not be set again.
void NaloQuicClient::setSendBacklogCap(const char* _channelName, uint64_t _capBytes)
{
    backlog_->setCap(_channelName != nullptr ? _channelName : "", _capBytes);
}

} // namespace quicclient::client
