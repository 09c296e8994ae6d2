// Connection: handshake milestones (the server's choice of configuration,
// CONNECTED) and resumption tickets on both sides.
#include "api/connection.h"

#include "api/listener.h"
#include "api/registration.h"
#include "common/limits.h"
#include "common/log.h"
#include "tls/resumptionBlob.h"
#include "tls/session.h"
#include "tls/ticketKey.h"
#include "tls/ticketParse.h"

#include <algorithm>

namespace nalo::transport {

int Connection::onClientHello()
{
    Listener* l = binding_ ? binding_->listener : nullptr;
    if (!l) {
        rejected_ = true;
        return GNUTLS_E_INTERNAL_ERROR;
    }
    gnutls_datum_t alpn{};
    gnutls_alpn_get_selected_protocol(session_, &alpn);
    negotiatedAlpn_.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
    char name[kMaxServerNameBytes] = {0};
    size_t nameLen = sizeof(name) - 1;
    unsigned type = 0;
    if (gnutls_server_name_get(session_, name, &nameLen, &type, 0) != 0) nameLen = 0;
    sni_.assign(name, nameLen);

    QUIC_NEW_CONNECTION_INFO info{};
    info.QuicVersion = ngtcp2_conn_get_negotiated_version(conn_);
    info.LocalAddress = &local_;
    info.RemoteAddress = &remote_;
    info.ClientAlpnListLength = uint16_t(std::min<size_t>(clientAlpnList_.size(), UINT16_MAX));
    info.ClientAlpnList =
        clientAlpnList_.empty() ? nullptr : reinterpret_cast<const uint8_t*>(clientAlpnList_.data());
    info.NegotiatedAlpnLength = uint8_t(negotiatedAlpn_.size());
    info.NegotiatedAlpn = reinterpret_cast<const uint8_t*>(negotiatedAlpn_.data());
    info.ServerNameLength = uint16_t(sni_.size());
    info.ServerName = sni_.empty() ? nullptr : sni_.c_str();

    QUIC_LISTENER_EVENT ev{};
    ev.Type = QUIC_LISTENER_EVENT_NEW_CONNECTION;
    ev.NEW_CONNECTION.Info = &info;
    ev.NEW_CONNECTION.Connection = toHandle(this);
    appRef = shared_from_this();
    QUIC_STATUS st = l->indicate(ev);
    if (QUIC_FAILED(st) || handler.load() == nullptr) {
        // Rejected: the app never owns this handle.
        appRef.reset();
        handler = nullptr;
        rejected_ = true;
        return GNUTLS_E_INTERNAL_ERROR;
    }
    appOwned_ = true;
    registration->addChild();
    if (!config_) {
        // A configuration set after NEW_CONNECTION returns cannot reach this
        // handshake any more: fail it rather than stall until the timeout.
        NALO_TLOG(LogLevel::Error, "no configuration set in NEW_CONNECTION; refusing");
        rejected_ = true;
        return GNUTLS_E_INTERNAL_ERROR;
    }
    if (std::shared_ptr<const TicketKey> key = config_->ticketKey()) {
        // Replaces the listener's per-process key before GnuTLS reads the
        // client's pre_shared_key extension (it parses it after this hook),
        // so tickets sealed by an earlier server run with this key resume.
        int rv = gnutls_session_ticket_enable_server(session_, key->datum());
        if (rv != 0) {
            NALO_TLOG(LogLevel::Error, "ticket key not usable: %s", gnutls_strerror(rv));
            rejected_ = true;
            return GNUTLS_E_INTERNAL_ERROR;
        }
    }
    // The congestion controller stays the one the connection was made with
    // (see Registration::newServerConnectionSettings); the next connection
    // takes this configuration's.
    const uint16_t madeWith = settings_.congestionControl;
    settings_ = config_->settings();
    registration->noteServerCongestionControl(settings_.congestionControl);
    settings_.congestionControl = madeWith;
    resumptionLevel_ = settings_.serverResumptionLevel;
    // Only now is the configuration known, and GnuTLS has not yet read the
    // ClientHello's pre_shared_key and early_data extensions.
    if (resumptionLevel_ == QUIC_SERVER_RESUME_AND_ZERORTT) acceptEarlyData(session_, l->antiReplay->get());
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, config_->credentials()->get());
    ngtcp2_transport_params params = *ngtcp2_conn_get_local_transport_params(conn_);
    fillTransportParams(params);
    ngtcp2_conn_set_local_transport_params(conn_, &params);
    transportParamsFixed_ = true;
    applyKeepAlive();
    return 0;
}

int Connection::handshakeCompleted()
{
    handshakeDone_ = true;
    state_ = State::Connected;
    connected_ = true;
    gnutls_datum_t alpn{};
    if (gnutls_alpn_get_selected_protocol(session_, &alpn) == 0)
        negotiatedAlpn_.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
    sessionResumed_ = gnutls_session_is_resumed(session_) != 0;
    if (!isServer) applyKeepAlive();
    if (earlyDataAttempted_) {
        earlyDataAttempted_ = false;
        if (!earlyDataAccepted(session_) && onEarlyDataRejected() != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
        // Sends held back from 0-RTT may go now.
        for (auto& kv : streams_) enqueueSend(*kv.second);
    }
    if (isServer && sessionResumed_) queueResumedOnce();
    // The peer's parameters are in: whether datagrams may go comes first.
    updateDatagramState();
    queueEvent([](Connection& c) {
        QUIC_CONNECTION_EVENT ev{};
        ev.Type = QUIC_CONNECTION_EVENT_CONNECTED;
        ev.CONNECTED.SessionResumed = c.sessionResumed_;
        ev.CONNECTED.NegotiatedAlpnLength = uint8_t(c.negotiatedAlpn_.size());
        ev.CONNECTED.NegotiatedAlpn = reinterpret_cast<const uint8_t*>(c.negotiatedAlpn_.data());
        c.indicate(ev);
    });
    // Tickets that arrived before the handshake finished follow CONNECTED.
    for (auto& t : pendingTickets_) queueTicketReceived(std::move(t));
    pendingTickets_.clear();
    startsPending_ = true;
    return 0;
}

void Connection::queueResumedOnce()
{
    if (resumedQueued_) return;
    resumedQueued_ = true;
    std::vector<uint8_t> state;
    Listener* l = binding_ ? binding_->listener : nullptr;
    if (l && !offeredTicket_.empty()) l->findTicket(offeredTicket_, state);
    queueEvent([state = std::move(state)](Connection& c) {
        QUIC_CONNECTION_EVENT ev{};
        ev.Type = QUIC_CONNECTION_EVENT_RESUMED;
        ev.RESUMED.ResumptionStateLength = uint16_t(state.size());
        ev.RESUMED.ResumptionState = state.empty() ? nullptr : state.data();
        c.indicate(ev);
    });
}

void Connection::onClientHelloMessage(const uint8_t* msg, size_t len)
{
    alpnListFromClientHello(msg, len, clientAlpnList_);
    bool found = pskIdentityFromClientHello(msg, len, offeredTicket_);
    NALO_TLOG(LogLevel::Debug, "client hello (%zu bytes), psk identity %s", len,
              found ? "present" : "absent");
}

void Connection::onTicketSent(const uint8_t* msg, size_t len)
{
    std::string ticket;
    Listener* l = binding_ ? binding_->listener : nullptr;
    bool parsed = ticketFromNewSessionTicket(msg, len, ticket);
    NALO_TLOG(LogLevel::Debug, "ticket sent (%zu bytes), parsed %d", len, int(parsed));
    if (l && parsed) l->rememberTicket(ticket, ticketAppData_);
}

void Connection::onSessionTicket()
{
    if (isServer || !session_) return;
    gnutls_datum_t d{};
    if (gnutls_session_get_data2(session_, &d) != 0 || d.size == 0) return;
    std::vector<uint8_t> ticket(d.data, d.data + d.size);
    gnutls_free(d.data);
    if (!handshakeDone_) {
        pendingTickets_.push_back(std::move(ticket));
        return;
    }
    queueTicketReceived(std::move(ticket));
}

int Connection::onEarlyDataRejected()
{
    NALO_TLOG(LogLevel::Info, "early data rejected; resending it after the handshake");
    // ngtcp2 frees every stream without stream_close and numbers them from
    // 0 again. Our streams reopen in the order they were opened, so each gets
    // back the id the app was told (QUIC_PARAM_STREAM_ID, START_COMPLETE).
    if (ngtcp2_conn_early_data_rejected(conn_) != 0) return -1;
    std::vector<std::shared_ptr<Stream>> opened;
    for (auto& kv : streams_)
        if (!kv.second->peerInitiated && kv.second->isInNgtcp2()) opened.push_back(kv.second);
    for (auto& s : opened) streams_.erase(s->id());
    sendQueue_.clear();
    for (auto& s : opened) {
        s->restartAfterEarlyDataRejected();
        int64_t id = -1;
        const int rv = s->unidirectional ? ngtcp2_conn_open_uni_stream(conn_, &id, s.get())
                                         : ngtcp2_conn_open_bidi_stream(conn_, &id, s.get());
        if (rv != 0) {
            // The server now allows fewer streams than it did: this one ends
            // as if the peer had aborted it.
            NALO_TLOG(LogLevel::Error, "reopening stream after rejected early data: %s", ngtcp2_strerror(rv));
            s->onNgtcp2Closed(true, 0);
            if (!s->eventsDone()) streams_[s->id()] = s;
            needFlush_ = true;
            continue;
        }
        if (id != s->id())
            NALO_TLOG(LogLevel::Info, "stream %lld reopened as %lld", (long long)s->id(), (long long)id);
        s->onOpened(id);
        streams_[id] = s;
        // Aborts that were in the 0-RTT packets are repeated on the new stream.
        if (s->isSendAborted()) ngtcp2_conn_shutdown_stream_write(conn_, id, 0);
        if (s->isReceiveAborted()) ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
    }
    return 0;
}

void Connection::queueTicketReceived(std::vector<uint8_t> tlsSession)
{
    // The app's ticket holds the server's transport parameters too: a later
    // 0-RTT flight must respect the limits it was given.
    ResumptionBlob blob;
    blob.tlsSession = std::move(tlsSession);
    if (const ngtcp2_transport_params* params =
            conn_ ? ngtcp2_conn_get_remote_transport_params(conn_) : nullptr)
        blob.transportParams = encodeServerParams(*params);
    std::vector<uint8_t> ticket = encodeResumptionBlob(blob);
    if (ticket.empty()) {
        // Never silently: the app waits for a ticket that will not come.
        NALO_TLOG(LogLevel::Error,
                  "resumption ticket not kept: %zu bytes of session data, %zu of transport parameters "
                  "(at most %zu and %zu)",
                  blob.tlsSession.size(), blob.transportParams.size(), kMaxTicketSessionBytes,
                  kMaxTicketParamsBytes);
        return;
    }
    queueEvent([ticket = std::move(ticket)](Connection& c) {
        QUIC_CONNECTION_EVENT ev{};
        ev.Type = QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED;
        ev.RESUMPTION_TICKET_RECEIVED.ResumptionTicketLength = uint32_t(ticket.size());
        ev.RESUMPTION_TICKET_RECEIVED.ResumptionTicket = ticket.data();
        c.indicate(ev);
    });
}

} // namespace nalo::transport
