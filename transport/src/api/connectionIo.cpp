// Connection: ngtcp2 setup, packet I/O, timers and closing.
#include "api/connection.h"

#include "api/listener.h"
#include "api/registration.h"
#include "api/statusMap.h"
#include "common/clock.h"
#include "common/limits.h"
#include "common/log.h"
#include "tls/session.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nalo::transport {

namespace {

// Drives one QUIC connection over ngtcp2 and GnuTLS. initClient or initServer builds the ngtcp2
// state and registers with the worker; after that, socket reads and timer expiries feed packets
// and time into ngtcp2, which calls back through the C trampolines below into Connection methods.
// writeLoop drains sendQueue_ into packets. Read, expiry and write errors funnel into beginClose,
// which moves state_ to Closing or Closed and queues the app's event. releaseNgtcp2 undoes the
// registrations before it frees the ngtcp2 and TLS objects.
Connection* self(void* ud)
{
    return static_cast<Connection*>(ud);
}

// The trampolines return the method's result unchanged, so a non-zero value from a Connection
// method reaches ngtcp2 as a callback failure.
int handshake_completed(ngtcp2_conn*, void* ud)
{
    return self(ud)->handshakeCompleted();
}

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

// Registered for both bidirectional and unidirectional streams. The new limit is dropped, so the
// handler isn't told which kind grew or by how much.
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

// The TLS glue holds only the connRef_ and comes through here whenever it needs the ngtcp2
// connection, so user_data must point to a live Connection for as long as the session exists.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref)
{
    return static_cast<Connection*>(ref->user_data)->ngtcp2Conn();
}

// Only the start of the handshake differs by role: a server reacts to the client's first Initial,
// while a client produces it and may have to repeat it after a Retry. Callbacks left out stay null
// from the value initialisation.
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
    // recv_stateless_reset: surfaces as NGTCP2_ERR_DRAINING.
    cb.extend_max_local_streams_bidi = extend_max_local_streams;
    cb.extend_max_local_streams_uni = extend_max_local_streams;
    cb.rand = rand_bytes;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    // path_validation, select_preferred_addr: no migration support.
    cb.stream_reset = stream_reset;
    // extend_max_remote_streams_*: we raise peer limits ourselves on close.
    cb.extend_max_stream_data = extend_max_stream_data;
    // dcid_status, handshake_confirmed, recv_new_token: not needed.
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    // recv_datagram, ack_datagram, lost_datagram: DATAGRAM is off.
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    // stream_stop_sending: only reports our own read aborts.
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    // recv_rx_key, recv_tx_key, early_data_rejected: no 0-RTT.
    return cb;
}

// Secret for stateless reset tokens, one per process.
const uint8_t* resetSecret()
{
    static uint8_t secret[32];
    // A function-local static is initialised once even when threads race, so the secret is filled
    // before a caller can see it. Tokens made in initServer and getNewConnectionId depend on these
    // bytes staying the same for the life of the process.
    static bool init = [] {
        gnutls_rnd(GNUTLS_RND_KEY, secret, sizeof(secret));
        return true;
    }();
    (void)init;
    return secret;
}

void randomCid(ngtcp2_cid& cid, size_t len)
{
    cid.datalen = len;
    gnutls_rnd(GNUTLS_RND_NONCE, cid.data, len);
}

// The result points into the given address and copies nothing, so that QUIC_ADDR must outlive
// every use of the returned value. The const_cast is needed because ngtcp2_addr holds a non-const
// pointer.
ngtcp2_addr toNgAddr(const QUIC_ADDR& a)
{
    ngtcp2_addr out{};
    out.addr = const_cast<sockaddr*>(&a.Ip);
    out.addrlen = UdpSocket::addrLen(a);
    return out;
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
    // Zero means no handshake limit, which ngtcp2 expresses as UINT64_MAX. A setting of 10000 ms
    // becomes 10,000,000,000 ns.
    st.handshake_timeout = s.handshakeIdleTimeoutMs ? msToNs(s.handshakeIdleTimeoutMs) : UINT64_MAX;
    // Any setting other than BBR ends up as CUBIC.
    st.cc_algo = s.congestionControl == QUIC_CONGESTION_CONTROL_ALGORITHM_BBR ? NGTCP2_CC_ALGO_BBR
                                                                              : NGTCP2_CC_ALGO_CUBIC;
}

// Connection ids are binary and may contain zero bytes, so the length is passed explicitly instead
// of relying on a terminator.
std::string cidKey(const uint8_t* data, size_t len)
{
    return std::string(reinterpret_cast<const char*>(data), len);
}

} // namespace

// These are the limits we grant the peer, not the ones we send under. One receive window serves
// all three stream kinds, while connFlowControlWindow caps their sum. An idle timeout of 0 stays
// 0, which in QUIC means this side sets no idle limit.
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
}

// Returns 0 or a positive errno. The worker learns about the connection only in the last steps, so
// a failed setup never leaves it registered there.
int Connection::initClient(const QUIC_ADDR& remote)
{
    socket_ = std::make_unique<UdpSocket>();
    int err = socket_->openConnected(remote);
    if (err != 0) return err;
    // Read after connecting, because only then has the kernel settled the local address and port
    // that the path needs.
    local_ = socket_->localAddress();
    remote_ = remote;

    ngtcp2_cid dcid, scid;
    // The client doesn't know an id of the server yet, so it invents a random destination id for
    // its first Initial. The server's own id replaces it once the server answers.
    randomCid(dcid, kInitialDcidLen);
    randomCid(scid, kScidLen);
    ngtcp2_path path{toNgAddr(local_), toNgAddr(remote_), nullptr};
    ngtcp2_settings st;
    fillNgSettings(st, settings_);
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    fillTransportParams(params);
    ngtcp2_callbacks cb = makeCallbacks(false);
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &params, nullptr,
                               this) != 0)
        return ENOMEM;
    // Has to be filled before the TLS setup, which hands &connRef_ to the session.
    connRef_.get_conn = get_conn;
    connRef_.user_data = this;
    if (setupClientTls() != 0) return EPROTO;
    // ngtcp2 must have the session before the first packet is written, since producing the
    // client's Initial starts the TLS handshake.
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    if (settings_.keepAliveIntervalMs)
        ngtcp2_conn_set_keep_alive_timeout(conn_, msToNs(settings_.keepAliveIntervalMs));
    // The worker is given a bare this pointer below, so the connection holds a reference to itself
    // to stay alive while registered.
    workerRef_ = shared_from_this();
    worker->addFd(socket_->fd(), this);
    worker->addTimed(this);
    return 0;
}

// Returns the GnuTLS code, which is logged here because initClient reduces every failure to
// EPROTO.
int Connection::setupClientTls()
{
    auto creds = config_->credentials();
    ClientTlsParams p;
    p.cred = creds->get();
    p.alpns = &config_->alpns();
    p.sni = &sni_;
    // Without peer verification no name is passed, so there is nothing to match the certificate
    // against.
    p.verifyName = creds->verifiesPeer() ? &serverName_ : nullptr;
    p.ticket = &resumptionTicket_;
    int rv = createClientSession(&session_, p, &connRef_);
    if (rv != 0) NALO_TLOG(LogLevel::Error, "client TLS setup: %s", gnutls_strerror(rv));
    return rv;
}

// hd is the header of the client's first packet: its source id becomes our destination id, and its
// destination id is the one the client made up. Returns 0 or -1, and registers ids and timer only
// after both ngtcp2 and TLS setup have succeeded.
int Connection::initServer(const std::shared_ptr<Binding>& binding, const ngtcp2_pkt_hd& hd,
                           const QUIC_ADDR& local, const QUIC_ADDR& remote)
{
    binding_ = binding;
    local_ = local;
    remote_ = remote;
    settings_ = globalSettings();
    ngtcp2_cid scid;
    randomCid(scid, kScidLen);
    ngtcp2_path path{toNgAddr(local_), toNgAddr(remote_), nullptr};
    ngtcp2_settings st;
    fillNgSettings(st, settings_);
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    fillTransportParams(params);
    // The client compares this with the destination id it first used and fails the handshake on a
    // mismatch.
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    // Covers the first source id. Ids issued later get their tokens in getNewConnectionId from the
    // same secret.
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, resetSecret(), 32, &scid);
    ngtcp2_callbacks cb = makeCallbacks(true);
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &st, &params, nullptr,
                               this) != 0)
        return -1;
    connRef_.get_conn = get_conn;
    connRef_.user_data = this;
    Listener* l = binding->listener;
    int rv = createServerSession(&session_, l->alpns, &l->ticketKey, &connRef_);
    if (rv != 0) {
        NALO_TLOG(LogLevel::Error, "server TLS setup: %s", gnutls_strerror(rv));
        return -1;
    }
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    // Set before the ids are bound, because the loop below hands this same reference to the
    // binding.
    workerRef_ = shared_from_this();
    // Both ids must lead here: until the client has seen our scid, its packets still carry the
    // destination id it chose itself, so a retransmitted Initial would otherwise not find this
    // connection.
    boundCids_.push_back(cidKey(hd.dcid.data, hd.dcid.datalen));
    boundCids_.push_back(cidKey(scid.data, scid.datalen));
    for (auto& k : boundCids_) binding_->addCid(k, workerRef_);
    worker->addTimed(this);
    state_ = State::Handshaking;
    return 0;
}

// ngtcp2 calls this when it wants another id to offer the peer. On a server the id is bound at
// once, so packets using it can be routed as soon as the peer switches. A client has no binding_,
// since its connected socket serves this connection alone.
int Connection::getNewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t cidlen)
{
    randomCid(*cid, cidlen);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, resetSecret(), 32, cid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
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
        // Keeps boundCids_ in step with the binding, so releaseNgtcp2 removes just the ids that
        // are still bound.
        boundCids_.erase(std::remove(boundCids_.begin(), boundCids_.end(), k), boundCids_.end());
    }
    return 0;
}

// ---------------------------------------------------------------- reading

void Connection::onReadable(int)
{
    if (!socket_) return;
    // Handling a packet may drop the last outside reference, so this one keeps the object alive
    // until service() returns.
    auto guard = shared_from_this();
    // Shared by all connections on this thread, so a datagram must be fully processed before the
    // next receive overwrites it.
    static thread_local std::vector<uint8_t> buf(kMaxUdpPayload);
    // The cap keeps one busy socket from starving the worker's other connections. socket_ is
    // tested again on each round because handling a datagram may have released it.
    for (int i = 0; i < kMaxReadsPerWakeup && socket_; ++i) {
        QUIC_ADDR from{};
        ssize_t n = socket_->receive(buf.data(), buf.size(), &from);
        if (n == -EAGAIN || n == -EWOULDBLOCK) break;
        if (n < 0) {
            if (n == -ECONNREFUSED && state_ < State::Closing) {
                // ICMP port unreachable on our connected socket.
                CloseInfo info{QUIC_STATUS_UNREACHABLE, 0, false, false};
                beginClose(info, true, nullptr, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
            }
            break;
        }
        // The socket is connected, so the kernel delivers only the peer's datagrams and remote_
        // can stand in for from.
        onDatagram(buf.data(), size_t(n), remote_);
    }
    // Runs once after the whole batch, so a burst of datagrams is answered together and not packet
    // by packet.
    service();
}

// Entry point for received packets on both roles. It doesn't call service() itself, which lets the
// caller pass in several datagrams first.
void Connection::onDatagram(const uint8_t* data, size_t len, const QUIC_ADDR& from)
{
    if (!conn_ || state_ == State::Draining || state_ == State::Closed) return;
    if (state_ == State::Closing) {
        // Answer the peer's stragglers with our close again, a bounded number of times.
        constexpr unsigned kMaxCloseResends = 8;
        // The counter rises only while a close packet exists. The first eight datagrams after the
        // close each get a copy, and from the ninth on they are dropped silently.
        if (!closePacket_.empty() && closeResends_++ < kMaxCloseResends) {
            ngtcp2_path path{toNgAddr(local_), toNgAddr(from), nullptr};
            sendPacket(closePacket_.data(), closePacket_.size(), path);
        }
        return;
    }
    ++packetsRecv_;
    bytesRecv_ += len;
    ngtcp2_path path{toNgAddr(local_), toNgAddr(from), nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, nowNs());
    if (rv != 0) handleReadError(rv);
    sampleStats();
}

// Called after each read and expiry, because ngtcp2 exposes only current values and the maxima and
// totals have to be gathered by sampling.
void Connection::sampleStats()
{
    if (!conn_) return;
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    // ngtcp2 counts in nanoseconds, so a latest RTT of 25,000,000 is recorded as 25,000
    // microseconds.
    maxRttUs_ = std::max<uint32_t>(maxRttUs_, uint32_t(cs.latest_rtt / 1000));
    // UINT64_MAX means no recovery has started. Each new start time counts as one episode, however
    // many packets were lost in it.
    if (cs.congestion_recovery_start_ts != lastRecoveryTs_ && cs.congestion_recovery_start_ts != UINT64_MAX) {
        lastRecoveryTs_ = cs.congestion_recovery_start_ts;
        ++lossEpisodes_;
    }
    // pto_count falls back to zero when an acknowledgement arrives, so only rises are added.
    // Samples of 0, 2, 0, 1 add 2 and then 1, for a total of 3.
    if (cs.pto_count > lastPtoCount_) probeTimeouts_ += cs.pto_count - lastPtoCount_;
    lastPtoCount_ = cs.pto_count;
}

// Turns a read_pkt error into a close. The cases in the switch end silently, without sending a
// close packet; the ones after it fill cc so that beginClose can tell the peer why.
void Connection::handleReadError(int rv)
{
    NALO_TLOG(LogLevel::Debug, "read_pkt: %s", ngtcp2_strerror(rv));
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    switch (rv) {
    case NGTCP2_ERR_DRAINING: {
        ngtcp2_connection_close_error peer;
        ngtcp2_conn_get_connection_close_error(conn_, &peer);
        CloseInfo info;
        info.remotely = true;
        info.errorCode = peer.error_code;
        closedRemotely = true;
        // An application close carries the peer app's own code and is reported as
        // SHUTDOWN_INITIATED_BY_PEER. A transport close has its code translated to a status and is
        // reported as coming from the transport.
        if (peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
            info.status = QUIC_STATUS_ABORTED;
            beginClose(info, true, nullptr, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER);
        } else {
            info.status = statusFromTransportError(peer.error_code);
            beginClose(info, true, nullptr, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
        }
        enterDrain(nowNs());
        return;
    }
    case NGTCP2_ERR_CLOSING: return;
    case NGTCP2_ERR_DROP_CONN: {
        CloseInfo info{QUIC_STATUS_INTERNAL_ERROR, 0, false, false};
        beginClose(info, true, nullptr, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
        return;
    }
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION: {
        CloseInfo info{QUIC_STATUS_VER_NEG_ERROR, 0x11, false, false};
        beginClose(info, true, nullptr, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
        return;
    }
    default: break;
    }
    // Tested before the TLS case, so a refused connection is reported as refused whatever error
    // the read ended with.
    if (rejected_) {
        // The app refused it in NEW_CONNECTION (or gave no configuration).
        constexpr uint64_t kConnectionRefused = 0x2;
        ngtcp2_connection_close_error_set_transport_error(&cc, kConnectionRefused, nullptr, 0);
        CloseInfo info{QUIC_STATUS_CONNECTION_REFUSED, kConnectionRefused, false, false};
        beginClose(info, false, &cc, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
        return;
    }
    if (rv == NGTCP2_ERR_CRYPTO) {
        uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        unsigned verify = session_ ? gnutls_session_get_verify_cert_status(session_) : 0;
        // On a client, a failed certificate check says more than the general alert ngtcp2
        // recorded, so the alert is derived from the verification result instead.
        if (!isServer && verify != 0) alert = alertForVerifyStatus(verify);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
        // QUIC carries TLS alerts as transport errors from 0x100 up, so alert 40 (0x28) becomes
        // 0x128. The app gets this same number in its event.
        uint64_t wire = 0x100u | alert;
        CloseInfo info{statusFromTransportError(wire), wire, false, false};
        beginClose(info, false, &cc, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
        return;
    }
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    QUIC_STATUS st = ngtcp2_err_is_fatal(rv) ? QUIC_STATUS_INTERNAL_ERROR : QUIC_STATUS_PROTOCOL_ERROR;
    CloseInfo info{st, cc.error_code, false, false};
    beginClose(info, false, &cc, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
}

// ---------------------------------------------------------------- timers

uint64_t Connection::deadline() const
{
    // After a close ngtcp2's own timers no longer matter, only the end of the closing period does.
    if (state_ == State::Closing || state_ == State::Draining) return closeDeadline_;
    if (state_ == State::Closed) return 0; // finish at once
    if (!conn_) return kNever;
    return ngtcp2_conn_get_expiry(conn_);
}

void Connection::onDeadline(uint64_t now)
{
    auto guard = shared_from_this();
    if (state_ == State::Closing || state_ == State::Draining) {
        // An early wakeup leaves the state alone, and deadline() keeps returning the same
        // closeDeadline_.
        if (now >= closeDeadline_) state_ = State::Closed;
        service();
        return;
    }
    if (state_ == State::Closed || !conn_) {
        service();
        return;
    }
    int rv = ngtcp2_conn_handle_expiry(conn_, now);
    sampleStats();
    if (rv != 0) handleExpiryError(rv);
    service();
}

// Both timeouts close silently, as a peer that has stopped answering would not hear a close
// packet. Other errors send one.
void Connection::handleExpiryError(int rv)
{
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        // The handshake runs on the same idle timer (reported as idle, as
        // msquic does); once connected, an idle close with data still
        // unacknowledged means the peer is gone.
        ngtcp2_conn_stat cs;
        ngtcp2_conn_get_conn_stat(conn_, &cs);
        QUIC_STATUS st = (handshakeDone_ && cs.bytes_in_flight > 0) ? QUIC_STATUS_CONNECTION_TIMEOUT
                                                                    : QUIC_STATUS_CONNECTION_IDLE;
        CloseInfo info{st, 0, false, false};
        beginClose(info, true, nullptr, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
        return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        CloseInfo info{QUIC_STATUS_CONNECTION_IDLE, 0, false, false};
        beginClose(info, true, nullptr, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
        return;
    }
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    CloseInfo info{QUIC_STATUS_INTERNAL_ERROR, cc.error_code, false, false};
    beginClose(info, false, &cc, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
}

// ---------------------------------------------------------------- writing

bool Connection::sendPacket(const uint8_t* data, size_t len, const ngtcp2_path& path)
{
    // Returns true only when the socket took the packet, and only then do the counters move. A
    // client's connected socket needs no address, while a server's binding is shared and must be
    // told where to send.
    int err;
    if (socket_)
        err = socket_->send(data, len, nullptr, 0);
    else if (binding_)
        err = binding_->socket().send(data, len, path.remote.addr, path.remote.addrlen);
    else
        return false;
    if (err == 0) {
        ++packetsSent_;
        bytesSent_ += len;
        return true;
    }
    // The close is silent, so it doesn't try to send again on the socket that just refused.
    if (err == ECONNREFUSED && socket_ && state_ < State::Closing) {
        CloseInfo info{QUIC_STATUS_UNREACHABLE, 0, false, false};
        beginClose(info, true, nullptr, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
    }
    // EAGAIN: the packet is lost to us; QUIC's loss recovery resends its data.
    return false;
}

// Fills packets from the queued streams until ngtcp2 has nothing to write or the send quantum is
// used up. The stream at the front goes first, and several streams may share one packet.
void Connection::writeLoop()
{
    if (!conn_ || (state_ != State::Handshaking && state_ != State::Connected)) return;
    static thread_local std::vector<uint8_t> buf(kMaxUdpPayload);
    // One timestamp serves the whole burst, so ngtcp2 treats its packets as sent together and
    // paces the next burst from there.
    const uint64_t ts = nowNs();
    // At least one full packet, so a small quantum can't stop all progress.
    const size_t quantum = std::max<size_t>(ngtcp2_conn_get_send_quantum(conn_), kTxUdpPayload);
    size_t sentBytes = 0;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_vec vecs[kMaxWriteVecs];

    for (;;) {
        Stream* s = nullptr;
        // Discards entries that can't send now until a usable stream is at the front. inSendQueue
        // must be cleared with each pop, as it records whether the stream is in the queue.
        while (!sendQueue_.empty()) {
            Stream* front = sendQueue_.front();
            if (front->hasUnsent() && !front->sendBlocked && front->inNgtcp2) {
                s = front;
                break;
            }
            front->inSendQueue = false;
            sendQueue_.pop_front();
        }
        int64_t sid = -1;
        size_t nvec = 0;
        // MORE keeps the packet open after this stream's data, so the next round can add another
        // stream. A round without a stream passes id -1, which completes the packet.
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        uint64_t offered = 0;
        if (s) {
            bool connCredit = ngtcp2_conn_get_max_data_left(conn_) > 0;
            // Gather unsent bytes from the queued requests.
            uint64_t pos = 0;
            for (auto& req : s->sends) {
                if (nvec == kMaxWriteVecs || !connCredit) break;
                if (req.endOffset <= s->sentOffset) continue;
                uint64_t reqStart = req.endOffset - req.length;
                pos = reqStart;
                // Offsets count from the start of the stream. With sentOffset 150, a 200-byte
                // request ending at 300 starts at 100. If its buffers hold 80 and 120 bytes, the
                // first covers 100 to 180, so 50 are skipped and 30 offered; the second is offered
                // whole.
                for (auto& b : req.buffers) {
                    uint64_t bEnd = pos + b.Length;
                    if (bEnd > s->sentOffset && b.Length > 0 && nvec < kMaxWriteVecs) {
                        uint64_t skip = s->sentOffset > pos ? s->sentOffset - pos : 0;
                        vecs[nvec].base = b.Buffer + skip;
                        vecs[nvec].len = size_t(b.Length - skip);
                        offered += vecs[nvec].len;
                        ++nvec;
                    }
                    pos = bEnd;
                }
            }
            // The second half lets a stream with no data left send a bare FIN, which needs no
            // connection credit.
            if (nvec > 0 || (s->finQueued && !s->finSent && s->sentOffset == s->queuedOffset)) {
                sid = s->id.load();
                // FIN is set only if this offer reaches the end of the queued data. When the
                // vector limit cuts the offer short, it waits for a later round.
                if (s->finQueued && s->sentOffset + offered == s->queuedOffset)
                    flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            } else {
                // Only data and no connection credit: the stream stays queued
                // until MAX_DATA arrives; this round only flushes control frames.
                s = nullptr;
            }
        }
        ngtcp2_ssize ndatalen = -1;
        ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), kTxUdpPayload,
                                                        &ndatalen, flags, sid, vecs, nvec, ts);
        if (nwrite < 0) {
            if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                if (s && ndatalen >= 0) {
                    // ngtcp2 may take less than was offered, so the offset moves by ndatalen. That
                    // is also why finSent waits until the offset has reached queuedOffset.
                    s->sentOffset += uint64_t(ndatalen);
                    streamBytesSent_ += uint64_t(ndatalen);
                    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sentOffset == s->queuedOffset)
                        s->finSent = true;
                    // Round robin: let the next stream fill the rest.
                    sendQueue_.pop_front();
                    if (s->hasUnsent())
                        sendQueue_.push_back(s);
                    else
                        s->inSendQueue = false;
                }
                continue;
            }
            // The stream's own flow control window is full. It leaves the queue and would be
            // discarded again if queued while sendBlocked is still set.
            if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
                s->sendBlocked = true;
                s->inSendQueue = false;
                sendQueue_.pop_front();
                continue;
            }
            if ((nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
                s->inSendQueue = false;
                sendQueue_.pop_front();
                if (!s->sendAborted) {
                    // We did not reset it: the peer sent STOP_SENDING.
                    s->peerReceiveAborted = true;
                    abortStreamSend(*s, 0, false);
                }
                continue;
            }
            ngtcp2_connection_close_error cc;
            ngtcp2_connection_close_error_default(&cc);
            ngtcp2_connection_close_error_set_transport_error_liberr(&cc, int(nwrite), nullptr, 0);
            CloseInfo info{QUIC_STATUS_INTERNAL_ERROR, cc.error_code, false, false};
            beginClose(info, false, &cc, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
            return;
        }
        if (s && ndatalen >= 0) {
            s->sentOffset += uint64_t(ndatalen);
            streamBytesSent_ += uint64_t(ndatalen);
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sentOffset == s->queuedOffset) s->finSent = true;
            // Here the packet is complete, so a stream with data left keeps its place at the front
            // and opens the next packet.
            if (!s->hasUnsent()) {
                s->inSendQueue = false;
                sendQueue_.pop_front();
            }
        }
        // Zero means nothing is left to send, or that congestion control or pacing holds it back.
        // Streams still queued stay there for a later call.
        if (nwrite == 0) break;
        sendPacket(buf.data(), size_t(nwrite), ps.path);
        if (!conn_) return;
        sentBytes += size_t(nwrite);
        // What remains is left for a later call, so one connection can't send without limit.
        if (sentBytes >= quantum) break;
    }
    // Pacing starts once the handshake is done: before the first RTT sample
    // ngtcp2 paces at the 333 ms initial RTT, which held the client's
    // Finished back by ~17 ms on loopback. The handshake is a few packets.
    if (handshakeDone_) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

// ---------------------------------------------------------------- closing

void Connection::beginClose(const CloseInfo& info, bool silent, const ngtcp2_connection_close_error* cc,
                            QUIC_CONNECTION_EVENT_TYPE initiatedEvent)
{
    // Once the connection is closing or closed, further reasons are ignored, so a late error
    // neither replaces close_ nor raises another event.
    if (state_ == State::Closing || state_ == State::Draining || state_ == State::Closed) return;
    shutdownBegun = true;
    close_ = info;
    if (!info.byApp) {
        // info is captured by value because callers pass a local that is gone by the time the
        // event runs. Closes by the app raise no event here.
        queueEvent([info, initiatedEvent](Connection& c) {
            QUIC_CONNECTION_EVENT ev{};
            ev.Type = initiatedEvent;
            if (initiatedEvent == QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER) {
                ev.SHUTDOWN_INITIATED_BY_PEER.ErrorCode = info.errorCode;
            } else {
                ev.SHUTDOWN_INITIATED_BY_TRANSPORT.Status = info.status;
                ev.SHUTDOWN_INITIATED_BY_TRANSPORT.ErrorCode = info.errorCode;
            }
            c.indicate(ev);
        });
    }
    const bool wasActive = state_ == State::Handshaking || state_ == State::Connected;
    if (conn_ && wasActive && !silent && cc) {
        std::vector<uint8_t> pkt(kTxUdpPayload);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize n =
            ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, pkt.data(), pkt.size(), cc, nowNs());
        if (n > 0) {
            pkt.resize(size_t(n));
            // Kept so onDatagram can repeat the same bytes, since ngtcp2 is not asked to write
            // again after the close.
            closePacket_ = std::move(pkt);
            sendPacket(closePacket_.data(), closePacket_.size(), ps.path);
        }
    }
    // Only a confirmed connection gets a closing period; before that the
    // close packet is all the peer will get from us.
    if (conn_ && !closePacket_.empty() && ngtcp2_conn_is_in_closing_period(conn_)) {
        state_ = State::Closing;
        // The period grows with the probe timeout, giving slow paths more time, and the cap keeps
        // a very long RTT from holding the connection open.
        uint64_t period = std::min(kClosePtoMultiplier * ngtcp2_conn_get_pto(conn_), kMaxClosePeriodNs);
        closeDeadline_ = nowNs() + period;
    } else {
        // Silent closes land here, having no close packet to repeat, and so does a connection that
        // never got as far as having a conn_.
        state_ = State::Closed;
    }
}

void Connection::enterDrain(uint64_t)
{
    // The peer closed: we may send nothing more, and its stragglers either
    // hit a closed socket (client) or an unknown id the listener drops
    // (short header, or an Initial ngtcp2_accept refuses), so there is no
    // state worth keeping through a draining period.
    state_ = State::Closed;
}

// The order matters: the descriptor leaves the worker while the socket still exists, and the ids
// are unbound before conn_ goes, so no packet or timer reaches a half-freed connection. Null
// checks let it run after a partial setup.
void Connection::releaseNgtcp2()
{
    if (socket_) worker->removeFd(socket_->fd());
    worker->removeTimed(this);
    if (binding_) {
        for (auto& k : boundCids_) binding_->removeCid(k);
        boundCids_.clear();
    }
    // The queue holds bare Stream pointers, so it is emptied without touching the streams.
    sendQueue_.clear();
    if (conn_) {
        // Goes before the session, because ngtcp2 still holds the session as its native TLS
        // handle.
        ngtcp2_conn_del(conn_);
        conn_ = nullptr;
    }
    if (session_) {
        gnutls_deinit(session_);
        session_ = nullptr;
    }
    socket_.reset();
    // The worker takes over this reference, so the binding isn't destroyed in the middle of this
    // call. The reset below leaves binding_ null in every case.
    if (binding_) worker->deferRelease(std::move(binding_));
    binding_.reset();
}

} // namespace nalo::transport
