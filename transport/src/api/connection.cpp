// Connection: API entry points, handshake milestones and stream bookkeeping.
#include "api/connection.h"

#include "api/listener.h"
#include "api/registration.h"
#include "common/clock.h"
#include "common/limits.h"
#include "common/log.h"
#include "tls/ticketParse.h"

#include <netdb.h>

#include <algorithm>
#include <cstring>

namespace nalo::transport {

Connection::Connection(Registration* reg, Worker* w, bool server, QUIC_CONNECTION_CALLBACK_HANDLER h,
                       void* ctx)
    : HandleBase(HandleType::Connection), registration(reg), worker(w), isServer(server), handler(h)
{
    context = ctx;
    startTimeNs_ = nowNs();
}

Connection::~Connection()
{
    // Normally released on the worker by finishClose; this is the backstop
    // for a connection whose worker never ran it (opened, never started).
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
}

void Connection::post(std::function<void(Connection&)> fn)
{
    auto self = shared_from_this();
    worker->post([self, fn = std::move(fn)] {
        fn(*self);
        self->service();
    });
}

void Connection::runSync(const std::function<void(Connection&)>& fn)
{
    auto self = shared_from_this();
    worker->runSync([&] {
        fn(*self);
        self->service();
    });
}

// ---------------------------------------------------------------- client start

namespace {
bool parseIpLiteral(const std::string& name, QUIC_ADDR& out)
{
    std::string host = name;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return QuicAddrFromString(host.c_str(), 0, &out);
}
} // namespace

QUIC_STATUS Connection::start(std::shared_ptr<Configuration> cfg, QUIC_ADDRESS_FAMILY family,
                              const char* serverName, uint16_t port)
{
    if (isServer || !cfg || port == 0) return QUIC_STATUS_INVALID_PARAMETER;
    if (family != QUIC_ADDRESS_FAMILY_UNSPEC && family != QUIC_ADDRESS_FAMILY_INET &&
        family != QUIC_ADDRESS_FAMILY_INET6)
        return QUIC_STATUS_INVALID_PARAMETER;
    if (serverName && strnlen(serverName, QUIC_MAX_SNI_LENGTH + 1) > QUIC_MAX_SNI_LENGTH)
        return QUIC_STATUS_INVALID_PARAMETER;
    auto creds = cfg->credentials();
    if (!creds || !creds->isClient()) return QUIC_STATUS_INVALID_PARAMETER;
    if (appClosed || shutdownBegun || registration->isShutDown()) return QUIC_STATUS_INVALID_STATE;
    if (!serverName && !remoteSet_) return QUIC_STATUS_INVALID_PARAMETER;
    if (startCalled.exchange(true)) return QUIC_STATUS_INVALID_STATE;
    std::string name = serverName ? serverName : "";
    post([cfg, family, name, port](Connection& c) { c.startOnWorker(cfg, family, name, port); });
    return QUIC_STATUS_PENDING;
}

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
            NALO_TLOG(LogLevel::Error, "client start: %s", strerror(err));
            failure = err == EAFNOSUPPORT ? QUIC_STATUS_INVALID_ADDRESS : QUIC_STATUS_UNREACHABLE;
        }
    }
    state_ = State::Handshaking;
    if (failure != QUIC_STATUS_SUCCESS) {
        CloseInfo info{failure, 0, false, false};
        beginClose(info, true, nullptr, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
        if (!workerRef_) workerRef_ = shared_from_this();
    }
}

// ---------------------------------------------------------------- server

QUIC_STATUS Connection::setConfiguration(std::shared_ptr<Configuration> cfg)
{
    if (!isServer || !cfg) return QUIC_STATUS_INVALID_PARAMETER;
    auto creds = cfg->credentials();
    if (!creds || creds->isClient()) return QUIC_STATUS_INVALID_PARAMETER;
    if (configSet.exchange(true)) return QUIC_STATUS_INVALID_STATE;
    if (worker->isCurrent()) {
        // Inside NEW_CONNECTION: the TLS hook picks it up when the callback returns.
        config_ = std::move(cfg);
    } else {
        post([cfg](Connection& c) {
            if (!c.config_) c.config_ = cfg;
        });
    }
    return QUIC_STATUS_PENDING;
}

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
    char name[256] = {0};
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
    settings_ = config_->settings();
    resumptionLevel_ = settings_.serverResumptionLevel;
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, config_->credentials()->get());
    ngtcp2_transport_params params = *ngtcp2_conn_get_local_transport_params(conn_);
    fillTransportParams(params);
    ngtcp2_conn_set_local_transport_params(conn_, &params);
    if (settings_.keepAliveIntervalMs)
        ngtcp2_conn_set_keep_alive_timeout(conn_, settings_.keepAliveIntervalMs * NGTCP2_MILLISECONDS);
    return 0;
}

QUIC_STATUS Connection::sendResumptionTicket(QUIC_SEND_RESUMPTION_FLAGS flags, uint16_t len,
                                             const uint8_t* data)
{
    if (!isServer || uint32_t(flags) > QUIC_SEND_RESUMPTION_FLAG_FINAL || len > kMaxResumptionAppData ||
        (data == nullptr && len > 0))
        return QUIC_STATUS_INVALID_PARAMETER;
    if (!connected_ || resumptionLevel_ == QUIC_SERVER_NO_RESUME || shutdownBegun)
        return QUIC_STATUS_INVALID_STATE;
    std::vector<uint8_t> appData(data, data + len);
    post([appData = std::move(appData)](Connection& c) {
        if (c.session_ && c.state_ == State::Connected) {
            c.ticketAppData_ = appData; // picked up by onTicketSent
            int rv = gnutls_session_ticket_send(c.session_, 1, 0);
            if (rv != 0) NALO_TLOG(LogLevel::Error, "ticket send: %s", gnutls_strerror(rv));
        }
    });
    return QUIC_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- handshake

int Connection::handshakeCompleted()
{
    handshakeDone_ = true;
    state_ = State::Connected;
    connected_ = true;
    gnutls_datum_t alpn{};
    if (gnutls_alpn_get_selected_protocol(session_, &alpn) == 0)
        negotiatedAlpn_.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
    sessionResumed_ = gnutls_session_is_resumed(session_) != 0;
    if (!isServer && settings_.keepAliveIntervalMs)
        ngtcp2_conn_set_keep_alive_timeout(conn_, settings_.keepAliveIntervalMs * NGTCP2_MILLISECONDS);
    if (isServer && sessionResumed_) {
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
    queueEvent([](Connection& c) {
        QUIC_CONNECTION_EVENT ev{};
        ev.Type = QUIC_CONNECTION_EVENT_CONNECTED;
        ev.CONNECTED.SessionResumed = c.sessionResumed_;
        ev.CONNECTED.NegotiatedAlpnLength = uint8_t(c.negotiatedAlpn_.size());
        ev.CONNECTED.NegotiatedAlpn = reinterpret_cast<const uint8_t*>(c.negotiatedAlpn_.data());
        c.connectedDelivered_ = true;
        c.indicate(ev);
    });
    for (auto& t : pendingTickets_) {
        queueEvent([t](Connection& c) {
            QUIC_CONNECTION_EVENT ev{};
            ev.Type = QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED;
            ev.RESUMPTION_TICKET_RECEIVED.ResumptionTicketLength = uint32_t(t.size());
            ev.RESUMPTION_TICKET_RECEIVED.ResumptionTicket = t.data();
            c.indicate(ev);
        });
    }
    pendingTickets_.clear();
    startsPending_ = true;
    return 0;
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
    queueEvent([ticket = std::move(ticket)](Connection& c) {
        QUIC_CONNECTION_EVENT ev{};
        ev.Type = QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED;
        ev.RESUMPTION_TICKET_RECEIVED.ResumptionTicketLength = uint32_t(ticket.size());
        ev.RESUMPTION_TICKET_RECEIVED.ResumptionTicket = ticket.data();
        c.indicate(ev);
    });
}

// ---------------------------------------------------------------- shutdown / close

void Connection::shutdownFromApi(QUIC_CONNECTION_SHUTDOWN_FLAGS flags, QUIC_UINT62 errorCode)
{
    if (errorCode > QUIC_UINT62_MAX || appClosed) return;
    if (shutdownBegun.exchange(true)) return;
    post([flags, errorCode](Connection& c) {
        if (c.dead_ || c.state_ == State::Closing || c.state_ == State::Draining || c.state_ == State::Closed)
            return;
        CloseInfo info{QUIC_STATUS_SUCCESS, errorCode, true, false};
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        ngtcp2_connection_close_error_set_application_error(&cc, errorCode, nullptr, 0);
        bool silent = (flags & QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT) || c.state_ == State::Idle;
        c.beginClose(info, silent, &cc, QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE);
    });
}

void Connection::closeFromApi()
{
    if (appClosed.exchange(true)) return;
    runSync([](Connection& c) {
        if (!c.dead_) {
            if (c.state_ != State::Closing && c.state_ != State::Draining && c.state_ != State::Closed)
                c.close_ = CloseInfo{QUIC_STATUS_ABORTED, 0, true, false};
            c.shutdownBegun = true;
            c.events_.clear();
            c.state_ = State::Closed;
            c.finishClose(true);
        }
        c.handler = nullptr;
    });
    if (!isServer || appOwned_) registration->removeChild();
    auto last = std::move(appRef); // may free this at scope end
}

void Connection::abandon()
{
    worker->runSync([self = shared_from_this()] {
        if (self->dead_) return;
        self->shutdownBegun = true;
        self->events_.clear();
        self->state_ = State::Closed;
        self->finishClose(false);
    });
}

// ---------------------------------------------------------------- streams: worker side

void Connection::tryStartStreams()
{
    startsPending_ = false;
    while (!waitingStarts_.empty() && conn_ && state_ == State::Connected) {
        auto s = waitingStarts_.front();
        if (s->eventsDone) {
            waitingStarts_.erase(waitingStarts_.begin());
            continue;
        }
        int64_t id = -1;
        int rv = s->unidirectional ? ngtcp2_conn_open_uni_stream(conn_, &id, s.get())
                                   : ngtcp2_conn_open_bidi_stream(conn_, &id, s.get());
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
            if (s->startFlags & QUIC_STREAM_START_FLAG_FAIL_BLOCKED) {
                waitingStarts_.erase(waitingStarts_.begin());
                s->start = Stream::Start::Failed;
                queueEvent([s](Connection&) {
                    QUIC_STREAM_EVENT ev{};
                    ev.Type = QUIC_STREAM_EVENT_START_COMPLETE;
                    ev.START_COMPLETE.Status = QUIC_STATUS_STREAM_LIMIT_REACHED;
                    ev.START_COMPLETE.ID = QUIC_UINT62_MAX;
                    s->indicate(ev);
                    if (!(s->startFlags & QUIC_STREAM_START_FLAG_SHUTDOWN_ON_FAIL)) {
                        s->eventsDone = true; // start failure is the only event
                    } else {
                        s->eventsDone = true;
                        s->complete = true;
                        QUIC_STREAM_EVENT done{};
                        done.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
                        s->indicate(done);
                    }
                });
                continue;
            }
            break; // FIFO: later streams wait behind this one
        }
        waitingStarts_.erase(waitingStarts_.begin());
        if (rv != 0) {
            s->start = Stream::Start::Failed;
            queueEvent([s](Connection&) {
                QUIC_STREAM_EVENT ev{};
                ev.Type = QUIC_STREAM_EVENT_START_COMPLETE;
                ev.START_COMPLETE.Status = QUIC_STATUS_INTERNAL_ERROR;
                s->eventsDone = true;
                s->indicate(ev);
            });
            continue;
        }
        s->id = id;
        s->start = Stream::Start::Started;
        s->inNgtcp2 = true;
        streams_[id] = s;
        if (s->sendAborted) ngtcp2_conn_shutdown_stream_write(conn_, id, 0);
        if (s->recvAborted) ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
        queueEvent([s, id](Connection&) {
            QUIC_STREAM_EVENT ev{};
            ev.Type = QUIC_STREAM_EVENT_START_COMPLETE;
            ev.START_COMPLETE.Status = QUIC_STATUS_SUCCESS;
            ev.START_COMPLETE.ID = uint64_t(id);
            s->indicate(ev);
        });
        enqueueSend(*s);
    }
}

void Connection::enqueueSend(Stream& s)
{
    if (s.inSendQueue || !s.hasUnsent() || s.start != Stream::Start::Started) return;
    s.inSendQueue = true;
    sendQueue_.push_back(&s);
}

void Connection::takeIncomingSends(Stream& s)
{
    std::vector<SendRequest> batch;
    {
        std::lock_guard<std::mutex> lock(s.incomingMutex);
        batch.swap(s.incomingSends);
    }
    for (auto& req : batch) {
        if (s.sendAborted || s.eventsDone) {
            s.canceledSends.push_back(std::move(req));
            continue;
        }
        req.endOffset = s.queuedOffset + req.length;
        s.queuedOffset += req.length;
        if (req.fin) s.finQueued = true;
        s.sends.push_back(std::move(req));
    }
    // Sends that need no acknowledgement (empty, no FIN) complete once
    // everything before them has.
    ackedStreamDataOffset(0, 0, 0, &s);
}

void Connection::sealSends(Stream& s)
{
    std::vector<SendRequest> batch;
    {
        std::lock_guard<std::mutex> lock(s.incomingMutex);
        s.sendsSealed = true;
        batch.swap(s.incomingSends);
    }
    for (auto& req : batch) s.canceledSends.push_back(std::move(req));
}

void Connection::cancelAllSends(Stream& s)
{
    sealSends(s);
    for (auto& req : s.sends) s.canceledSends.push_back(std::move(req));
    s.sends.clear();
    auto deliver = [&s](std::vector<SendRequest>& list, bool canceled) {
        auto batch = std::move(list);
        list.clear();
        for (auto& req : batch) {
            if (req.internal) continue;
            QUIC_STREAM_EVENT ev{};
            ev.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
            ev.SEND_COMPLETE.Canceled = canceled;
            ev.SEND_COMPLETE.ClientContext = req.clientContext;
            s.indicate(ev);
        }
    };
    deliver(s.finishedSends, false);
    deliver(s.canceledSends, true);
}

void Connection::failStart(Stream& s, QUIC_STATUS status)
{
    if (s.eventsDone) return;
    auto guard = s.shared_from_this();
    s.start = Stream::Start::Failed;
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_START_COMPLETE;
    ev.START_COMPLETE.Status = status;
    ev.START_COMPLETE.ID = QUIC_UINT62_MAX;
    s.indicate(ev);
    cancelAllSends(s);
    s.eventsDone = true;
    s.handler = nullptr;
}

void Connection::consume(Stream& s, uint64_t n)
{
    uint64_t left = n;
    while (left > 0 && !s.recvChunks.empty()) {
        auto& front = s.recvChunks.front();
        uint64_t avail = front.size() - s.recvHeadSkip;
        uint64_t take = std::min(avail, left);
        s.recvHeadSkip += size_t(take);
        left -= take;
        if (s.recvHeadSkip == front.size()) {
            s.recvChunks.pop_front();
            s.recvHeadSkip = 0;
        }
    }
    uint64_t used = n - left;
    s.recvBuffered -= used;
    s.recvConsumed += used;
    if (used && conn_) {
        if (s.inNgtcp2) ngtcp2_conn_extend_max_stream_offset(conn_, s.id.load(), used);
        ngtcp2_conn_extend_max_offset(conn_, used);
        needFlush_ = true;
    }
}

void Connection::abortStreamSend(Stream& s, uint64_t code, bool notifyPeer)
{
    if (s.sendAborted || s.finAcked || (s.unidirectional && s.peerInitiated)) return;
    takeIncomingSends(s);
    s.sendAborted = true;
    if (notifyPeer && s.inNgtcp2 && conn_) ngtcp2_conn_shutdown_stream_write(conn_, s.id.load(), code);
    for (auto& req : s.sends) {
        if (!req.internal) s.canceledSends.push_back(std::move(req));
    }
    s.sends.clear();
    needFlush_ = true;
}

void Connection::abortStreamReceive(Stream& s, uint64_t code, bool notifyPeer)
{
    if (s.recvAborted || s.peerSendShutdownDelivered || (s.unidirectional && !s.peerInitiated)) return;
    s.recvAborted = true;
    s.receivePending = false;
    if (conn_ && s.recvBuffered) ngtcp2_conn_extend_max_offset(conn_, s.recvBuffered);
    s.recvChunks.clear();
    s.recvHeadSkip = 0;
    s.recvBuffered = 0;
    if (notifyPeer && s.inNgtcp2 && conn_ && !s.finReceived)
        ngtcp2_conn_shutdown_stream_read(conn_, s.id.load(), code);
    needFlush_ = true;
}

} // namespace nalo::transport
