// Connection: creating the ngtcp2 connection and its TLS session (client
// and server), the ngtcp2 callback table, and our connection ids.
#include "api/connection.h"

#include "api/listener.h"
#include "api/ngtcp2Path.h"
#include "api/registration.h"
#include "common/clock.h"
#include "common/limits.h"
#include "common/log.h"
#include "tls/resumptionBlob.h"
#include "tls/session.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nalo::transport {

namespace {

// Creates the ngtcp2 connection and TLS session for either role and connects ngtcp2's callbacks to
// Connection methods. A client goes from startOnWorker, which settles the settings and address, to
// initClient, which opens the socket; a server goes through initServer with the header of a
// received packet. Both use prepareNgtcp2, which needs the addresses and settings in place first.
// The callbacks cast the user pointer given at creation back to the Connection, so the object must
// outlive its ngtcp2 connection. Both roles finish by taking a reference to themselves and
// registering with the worker's timers.
Connection* self(void* ud)
{
    return static_cast<Connection*>(ud);
}

int handshake_completed(ngtcp2_conn*, void* ud)
{
    return self(ud)->handshakeCompleted();
}

// sud is the pointer attached to the stream in ngtcp2. It is null for a stream that has none
// attached, so the Connection methods taking a Stream must expect null.
int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
                     size_t len, void* ud, void* sud)
{
    return self(ud)->recvStreamData(flags, id, offset, data, len, static_cast<Stream*>(sud));
}

int acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void* sud)
{
    return self(ud)->ackedStreamDataOffset(id, offset, len, static_cast<Stream*>(sud));
}

int stream_open(ngtcp2_conn*, int64_t id, void* ud)
{
    return self(ud)->streamOpen(id);
}

int stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void* sud)
{
    return self(ud)->streamClose(flags, id, code, static_cast<Stream*>(sud));
}

int stream_reset(ngtcp2_conn*, int64_t id, uint64_t finalSize, uint64_t code, void* ud, void* sud)
{
    return self(ud)->streamReset(id, finalSize, code, static_cast<Stream*>(sud));
}

int extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void* sud)
{
    return self(ud)->extendMaxStreamData(id, static_cast<Stream*>(sud));
}

// Registered for both bidirectional and unidirectional streams. The new limit is dropped and the
// kind is not passed on, so the method has to look at both.
int extend_max_local_streams(ngtcp2_conn*, uint64_t, void* ud)
{
    return self(ud)->extendMaxLocalStreams();
}

void rand_bytes(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*)
{
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud)
{
    return self(ud)->getNewConnectionId(cid, token, cidlen);
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud)
{
    return self(ud)->removeConnectionId(cid);
}

void qlog_write(void* ud, uint32_t flags, const void* data, size_t len)
{
    self(ud)->qlogWrite(flags, data, len);
}

int path_validation(ngtcp2_conn*, uint32_t, const ngtcp2_path* path, ngtcp2_path_validation_result res,
                    void* ud)
{
    return self(ud)->pathValidation(path, res);
}

int recv_datagram(ngtcp2_conn*, uint32_t flags, const uint8_t* data, size_t len, void* ud)
{
    return self(ud)->recvDatagram(flags, data, len);
}

int ack_datagram(ngtcp2_conn*, uint64_t id, void* ud)
{
    return self(ud)->ackDatagram(id);
}

int lost_datagram(ngtcp2_conn*, uint64_t id, void* ud)
{
    return self(ud)->lostDatagram(id);
}

int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud)
{
    self(ud)->onStatelessReset();
    return 0;
}

// The crypto helpers have just the TLS session, which leads to connRef_; this takes them the rest
// of the way to the ngtcp2 connection.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref)
{
    return static_cast<Connection*>(ref->user_data)->ngtcp2Conn();
}

ngtcp2_callbacks makeCallbacks(bool server)
{
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.handshake_completed = handshake_completed;
    // recv_version_negotiation: read_pkt reports it as an error instead.
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_open = stream_open;
    cb.stream_close = stream_close;
    // Then read_pkt returns NGTCP2_ERR_DRAINING; the flag tells that end
    // from a CONNECTION_CLOSE.
    cb.recv_stateless_reset = recv_stateless_reset;
    cb.extend_max_local_streams_bidi = extend_max_local_streams;
    cb.extend_max_local_streams_uni = extend_max_local_streams;
    cb.rand = rand_bytes;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.path_validation = path_validation;
    // select_preferred_addr: our servers advertise no preferred address.
    cb.stream_reset = stream_reset;
    // extend_max_remote_streams_*: we raise peer limits ourselves on close.
    cb.extend_max_stream_data = extend_max_stream_data;
    // dcid_status, handshake_confirmed, recv_new_token: not needed.
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.recv_datagram = recv_datagram;
    cb.ack_datagram = ack_datagram;
    cb.lost_datagram = lost_datagram;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    // stream_stop_sending: only reports our own read aborts.
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    // recv_rx_key, recv_tx_key: not needed; early_data_rejected: we call
    // ngtcp2_conn_early_data_rejected ourselves and act on it there.
    return cb;
}

// Secret for stateless reset tokens, one per process.
const uint8_t* resetSecret()
{
    static uint8_t secret[kResetSecretLen];
    // A static initializer runs once even if several threads arrive together, so all tokens in the
    // process come from one secret. A restart makes a new secret, and tokens issued before no
    // longer match.
    static bool init = [] {
        gnutls_rnd(GNUTLS_RND_KEY, secret, sizeof(secret));
        return true;
    }();
    (void)init;
    return secret;
}

void randomCid(ngtcp2_cid& cid, size_t len)
{
    // cid.data is a fixed array, so len must not exceed NGTCP2_MAX_CIDLEN.
    cid.datalen = len;
    gnutls_rnd(GNUTLS_RND_NONCE, cid.data, len);
}

uint64_t msToNs(uint64_t ms)
{
    return ms * NGTCP2_MILLISECONDS;
}

void fillNgSettings(ngtcp2_settings& st, const ResolvedSettings& s)
{
    ngtcp2_settings_default(&st);
    st.initial_ts = nowNs();
    st.initial_rtt = msToNs(s.initialRttMs);
    st.max_tx_udp_payload_size = kTxUdpPayload;
    // Window auto-tuning: the initial windows are the app's settings. Stream
    // windows grow in returnCredit (receiveWindow.h): ngtcp2 0.12's growth
    // can advertise a limit it does not enforce.
    st.max_stream_window = 0;
    st.max_window = std::max<uint64_t>(kMaxConnRecvWindow, s.connFlowControlWindow);
    st.handshake_timeout = s.handshakeIdleTimeoutMs ? msToNs(s.handshakeIdleTimeoutMs) : UINT64_MAX;
    // msquic's BBR is its BBRv2-like controller; ngtcp2 0.12's BBR2 is the
    // closer match (its BBR is the 2017 v1, which is gone from later ngtcp2).
    // Through 1% random loss both keep most of the link where CUBIC keeps a
    // fifth; BBR2 did a little better (docs/performance.md).
    st.cc_algo = s.congestionControl == QUIC_CONGESTION_CONTROL_ALGORITHM_BBR ? NGTCP2_CC_ALGO_BBR2
                                                                              : NGTCP2_CC_ALGO_CUBIC;
}

std::string cidKey(const uint8_t* data, size_t len)
{
    // The explicit length matters: an id is raw bytes and may contain zeros, which would otherwise
    // end the key early.
    return std::string(reinterpret_cast<const char*>(data), len);
}

bool parseIpLiteral(const std::string& name, QUIC_ADDR& out)
{
    std::string host = name;
    // "[::1]" becomes "::1"; the size test leaves "[]" alone, which then fails to parse.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return QuicAddrFromString(host.c_str(), 0, &out);
}

} // namespace

void Connection::fillTransportParams(ngtcp2_transport_params& p) const
{
    p.initial_max_stream_data_bidi_local = settings_.streamRecvWindow;
    p.initial_max_stream_data_bidi_remote = settings_.streamRecvWindow;
    p.initial_max_stream_data_uni = settings_.streamRecvWindow;
    p.initial_max_data = settings_.connFlowControlWindow;
    p.initial_max_streams_bidi = settings_.peerBidiStreamCount;
    p.initial_max_streams_uni = settings_.peerUnidiStreamCount;
    p.max_idle_timeout = msToNs(settings_.idleTimeoutMs);
    p.max_ack_delay = msToNs(settings_.maxAckDelayMs);
    p.active_connection_id_limit = kActiveConnectionIdLimit;
    // A server with migration off tells clients not to move (ngtcp2 then
    // still follows a NAT rebinding, which the client cannot help).
    if (isServer) p.disable_active_migration = settings_.migrationEnabled ? 0 : 1;
    // DATAGRAM frames are off unless the app takes them (0 = not announced).
    p.max_datagram_frame_size = receivesDatagrams() ? kMaxDatagramFrameSize : 0;
}

void Connection::applyKeepAlive()
{
    // An interval of 0 leaves keep-alive off. Before conn_ exists the call does nothing, so
    // initClient calls it after creation.
    if (conn_ && settings_.keepAliveIntervalMs)
        ngtcp2_conn_set_keep_alive_timeout(conn_, msToNs(settings_.keepAliveIntervalMs));
}

Connection::Ngtcp2Args Connection::prepareNgtcp2(bool server)
{
    Ngtcp2Args a;
    // Reads local_, remote_ and settings_, so both init methods assign these before calling here.
    a.path = pathBetween(local_, remote_);
    fillNgSettings(a.settings, settings_);
    ngtcp2_transport_params_default(&a.params);
    fillTransportParams(a.params);
    a.callbacks = makeCallbacks(server);
    // How ngtcp2's crypto helpers find this connection from the TLS session.
    connRef_.get_conn = get_conn;
    // The TLS session is given the address of connRef_, so this must be filled before the session
    // is used.
    connRef_.user_data = this;
    return a;
}

int Connection::initClient(const QUIC_ADDR& remote)
{
    int err = 0;
    socket_ = sockets_.open(remote, bindSet_ ? &bindAddress_ : nullptr, &err);
    if (!socket_) return err;
    // The handshake validates the first path: a failed move comes back here.
    validatedSocket_ = socket_;
    local_ = socket_->localAddress();
    remote_ = remote;

    ngtcp2_cid dcid, scid;
    randomCid(dcid, kInitialDcidLen);
    randomCid(scid, kScidLen);
    Ngtcp2Args a = prepareNgtcp2(false);
    if (!qlogDir_.empty()) {
        // Named after the id the server first sees, as qlog tools expect.
        qlog_ = std::make_unique<QlogFile>(qlogDir_, hexName(dcid.data, dcid.datalen) + ".sqlog");
        if (qlog_->ok()) {
            a.settings.qlog.odcid = dcid;
            a.settings.qlog.write = qlog_write;
        }
    }
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &a.path, NGTCP2_PROTO_VER_V1, &a.callbacks, &a.settings,
                               &a.params, nullptr, this) != 0)
        return -ENOMEM;
    if (setupClientTls() != 0) return -EPROTO;
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    if (earlyDataAttempted_) {
        // 0-RTT data must fit the limits the server gave last time.
        ngtcp2_transport_params remembered{};
        if (decodeServerParams(earlyParams_, remembered))
            ngtcp2_conn_set_early_remote_transport_params(conn_, &remembered);
        else
            earlyDataAttempted_ = false;
    }
    applyKeepAlive();
    workerRef_ = shared_from_this();
    worker->addTimed(this);
    return 0;
}

int Connection::setupClientTls()
{
    auto creds = config_->credentials();
    ClientTlsParams p;
    p.cred = creds->get();
    p.alpns = &config_->alpns();
    p.sni = &sni_;
    // A null name goes in when the credentials do not verify the peer, so there is no name to
    // match.
    p.verifyName = creds->verifiesPeer() ? &serverName_ : nullptr;
    p.ticket = &resumptionTicket_;
    // Without the limits remembered from last time there is nothing to bound 0-RTT data, so it is
    // not offered.
    p.earlyData = !earlyParams_.empty();
    bool resuming = false;
    int rv = createClientSession(&session_, p, &connRef_, &resuming);
    if (rv != 0) NALO_TLOG(LogLevel::Error, "client TLS setup: %s", gnutls_strerror(rv));
    // Needs all three: a session that was set up, a ticket it really resumes from, and early data
    // requested.
    earlyDataAttempted_ = rv == 0 && resuming && p.earlyData;
    return rv;
}

int Connection::initServer(const std::shared_ptr<Binding>& binding, const ngtcp2_pkt_hd& hd,
                           const QUIC_ADDR& local, const QUIC_ADDR& remote, const ngtcp2_cid* retryOdcid)
{
    binding_ = binding;
    local_ = local;
    remote_ = remote;
    settings_ = registration->newServerConnectionSettings();
    ngtcp2_cid scid;
    randomCid(scid, kScidLen);
    Ngtcp2Args a = prepareNgtcp2(true);
    a.params.original_dcid = hd.dcid;
    if (retryOdcid) {
        // The client came back with our Retry token: both ids go into our
        // transport parameters for it to check, and the token tells ngtcp2
        // the address is validated (no amplification limit).
        a.params.original_dcid = *retryOdcid;
        a.params.retry_scid = hd.dcid;
        a.params.retry_scid_present = 1;
        a.settings.token = hd.token;
    }
    clientScid_ = hd.scid;
    clientDcid_ = hd.dcid;
    clientVersion_ = hd.version;
    a.params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(a.params.stateless_reset_token, resetSecret(),
                                                 kResetSecretLen, &scid);
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &a.path, hd.version, &a.callbacks, &a.settings,
                               &a.params, nullptr, this) != 0)
        return -1;
    Listener* l = binding->listener;
    int rv = createServerSession(&session_, l->alpns, &l->ticketKey, &connRef_);
    if (rv != 0) {
        NALO_TLOG(LogLevel::Error, "server TLS setup: %s", gnutls_strerror(rv));
        return -1;
    }
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    workerRef_ = shared_from_this();
    boundCids_.push_back(cidKey(hd.dcid.data, hd.dcid.datalen));
    boundCids_.push_back(cidKey(scid.data, scid.datalen));
    for (auto& k : boundCids_) binding_->addCid(k, workerRef_);
    worker->addTimed(this);
    state_ = State::Handshaking;
    return 0;
}

void Connection::qlogWrite(uint32_t flags, const void* data, size_t len)
{
    if (!qlog_) return;
    qlog_->append(data, len);
    if (flags & NGTCP2_QLOG_WRITE_FLAG_FIN) qlog_->finish();
}

int Connection::getNewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t cidlen)
{
    randomCid(*cid, cidlen);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, resetSecret(), kResetSecretLen, cid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    // Only a connection with a binding shares its socket and needs its ids registered for routing.
    // boundCids_ mirrors what the binding holds for us.
    if (binding_) {
        boundCids_.push_back(cidKey(cid->data, cid->datalen));
        binding_->addCid(boundCids_.back(), shared_from_this());
    }
    return 0;
}

int Connection::removeConnectionId(const ngtcp2_cid* cid)
{
    if (binding_) {
        std::string k = cidKey(cid->data, cid->datalen);
        binding_->removeCid(k);
        // Removed from both places, so boundCids_ keeps matching the binding's table.
        boundCids_.erase(std::remove(boundCids_.begin(), boundCids_.end(), k), boundCids_.end());
    }
    return 0;
}

// ---------------------------------------------------------------- client start

void Connection::startOnWorker(std::shared_ptr<Configuration> cfg, QUIC_ADDRESS_FAMILY family,
                               std::string serverName, uint16_t port)
{
    if (state_ != State::Idle) return; // shut down before the start ran
    config_ = std::move(cfg);
    settings_ = config_->settings();
    if (settingsOverrideSize_) settings_.apply(settingsOverride_, settingsOverrideSize_);
    serverName_ = serverName;
    QUIC_ADDR remote{};
    bool isIp = parseIpLiteral(serverName, remote);
    sni_ = isIp ? std::string() : serverName;
    if (isIp) {
        if (family != QUIC_ADDRESS_FAMILY_UNSPEC && family != remote.Ip.sa_family) isIp = false;
        // Keep the bare address text for certificate IP matching.
        QUIC_ADDR_STR text;
        if (QuicAddrToString(&remote, &text)) serverName_ = text.Address;
    }
    QUIC_STATUS failure = QUIC_STATUS_SUCCESS;
    if (remoteSet_ && serverName.empty()) {
        remote = remote_;
    } else if (!isIp) {
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        // Resolution runs on the worker; names here are expected to be local
        // or cached, as for msquic's own resolver.
        if (getaddrinfo(serverName.c_str(), nullptr, &hints, &res) != 0 || !res) {
            failure = QUIC_STATUS_UNREACHABLE;
        } else {
            std::memcpy(&remote, res->ai_addr, std::min<size_t>(res->ai_addrlen, sizeof(remote)));
            freeaddrinfo(res);
        }
    }
    if (failure == QUIC_STATUS_SUCCESS) {
        QuicAddrSetPort(&remote, port);
        int err = initClient(remote);
        if (err != 0) {
            NALO_TLOG(LogLevel::Error, "client start: %s",
                      err == -ECANCELED ? "the socket hook refused the socket" : strerror(-err));
            failure = err == -EAFNOSUPPORT ? QUIC_STATUS_INVALID_ADDRESS
                      : err == -ECANCELED  ? QUIC_STATUS_USER_CANCELED
                                           : QUIC_STATUS_UNREACHABLE;
        }
    }
    state_ = State::Handshaking;
    if (failure != QUIC_STATUS_SUCCESS) {
        closeByTransport(failure);
        if (!workerRef_) workerRef_ = shared_from_this();
    }
}

} // namespace nalo::transport
