// Connection: the API entry points of a connection handle. Checks run on the
// caller's thread; the work is posted to the connection's worker, or runs at
// once when the caller is one of this connection's own callbacks.
#include "api/connection.h"

#include "api/registration.h"
#include "common/clock.h"
#include "common/limits.h"
#include "common/log.h"

#include <cstring>

namespace nalo::transport {

Connection::Connection(Registration* reg, Worker* w, bool server, QUIC_CONNECTION_CALLBACK_HANDLER h,
                       void* ctx)
    : HandleBase(HandleType::Connection), registration(reg), worker(w), isServer(server), handler(h),
      sockets_(*w, *this)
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
    // Called from one of our own callbacks: no ngtcp2 call is on the stack
    // (events are delivered after it returns), so the work runs here and the
    // service round that delivered the callback writes what it queued. This
    // spares the queue, the eventfd and a second write loop per call.
    if (worker->isCurrent() && delivering_) {
        fn(*this);
        needFlush_ = true;
        return;
    }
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

void Connection::shutdownFromApi(QUIC_CONNECTION_SHUTDOWN_FLAGS flags, QUIC_UINT62 errorCode)
{
    if (errorCode > QUIC_UINT62_MAX || appClosed) return;
    if (shutdownBegun.exchange(true)) return;
    post([flags, errorCode](Connection& c) {
        if (c.dead_ || c.isClosing()) return;
        const CloseInfo info = CloseInfo::byApp(errorCode);
        // A client that never started has nobody to tell.
        if ((flags & QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT) || c.state_ == State::Idle) {
            c.closeSilently(info);
            return;
        }
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        ngtcp2_connection_close_error_set_application_error(&cc, errorCode, nullptr, 0);
        c.closeWithError(info, cc);
    });
}

void Connection::closeFromApi()
{
    if (appClosed.exchange(true)) return;
    runSync([](Connection& c) {
        if (!c.dead_) {
            // Not yet closing: a silent abortive shutdown.
            if (!c.isClosing()) c.close_ = CloseInfo::byApp(0, QUIC_STATUS_ABORTED);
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

} // namespace nalo::transport
