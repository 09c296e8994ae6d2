// Connection: moving between paths. A client moves to a new local address
// or port when the app sets QUIC_PARAM_CONN_LOCAL_ADDRESS: a new socket, a
// fresh connection id from the server's pool, and the new path validated
// while data already flows on it; when validation fails it moves back to
// the last path that worked. A server follows a client whose address
// changed (a NAT rebinding or the client's own move): ngtcp2 switches the
// path and validates it, and the app hears PEER_ADDRESS_CHANGED.
#include "api/connection.h"

#include "api/ngtcp2Path.h"
#include "common/clock.h"
#include "common/limits.h"
#include "common/log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nalo::transport {

namespace {

QUIC_STATUS statusFromBindError(int err)
{
    switch (-err) {
    case EADDRINUSE: return QUIC_STATUS_ADDRESS_IN_USE;
    case EADDRNOTAVAIL: return QUIC_STATUS_ADDRESS_NOT_AVAILABLE;
    case EAFNOSUPPORT: return QUIC_STATUS_INVALID_ADDRESS;
    case EACCES:
    case EINVAL: return QUIC_STATUS_INVALID_PARAMETER;
    case ECANCELED: return QUIC_STATUS_USER_CANCELED; // the app's socket hook said no
    default: return QUIC_STATUS_INTERNAL_ERROR;
    }
}

QUIC_STATUS statusFromMigrationError(int rv)
{
    switch (rv) {
    // Handshake not confirmed yet, or the server disabled active migration.
    case NGTCP2_ERR_INVALID_STATE: return QUIC_STATUS_INVALID_STATE;
    // The server has not given us a spare connection id (yet).
    case NGTCP2_ERR_CONN_ID_BLOCKED: return QUIC_STATUS_INVALID_STATE;
    // The local address is the current one.
    case NGTCP2_ERR_INVALID_ARGUMENT: return QUIC_STATUS_INVALID_PARAMETER;
    case NGTCP2_ERR_NOMEM: return QUIC_STATUS_OUT_OF_MEMORY;
    default: return QUIC_STATUS_INTERNAL_ERROR;
    }
}

} // namespace

QUIC_STATUS Connection::setLocalAddress(const void* buf, uint32_t len)
{
    if (buf == nullptr || len != sizeof(QUIC_ADDR)) return QUIC_STATUS_INVALID_PARAMETER;
    QUIC_ADDR addr;
    std::memcpy(&addr, buf, sizeof(addr));
    if (addr.Ip.sa_family != AF_INET && addr.Ip.sa_family != AF_INET6) return QUIC_STATUS_INVALID_PARAMETER;
    if (isServer || isClosing() || dead_) return QUIC_STATUS_INVALID_STATE;
    if (!startCalled) {
        // Before the start: the address the first socket binds.
        bindAddress_ = addr;
        bindSet_ = true;
        return QUIC_STATUS_SUCCESS;
    }
    return migrateTo(addr);
}

QUIC_STATUS Connection::migrateTo(const QUIC_ADDR& requested)
{
    // Started but not connected (the start is still queued, or the
    // handshake runs): ngtcp2 would refuse it too, without a socket spent.
    if (state_ != State::Connected || !conn_ || !socket_) return QUIC_STATUS_INVALID_STATE;
    if (!settings_.migrationEnabled) {
        NALO_TLOG(LogLevel::Info, "local address change refused: migration disabled in the settings");
        return QUIC_STATUS_INVALID_STATE;
    }
    if (requested.Ip.sa_family != remote_.Ip.sa_family) return QUIC_STATUS_INVALID_PARAMETER;
    if (QuicAddrGetPort(&requested) != 0 && sameAddress(&requested.Ip, &local_.Ip))
        return QUIC_STATUS_INVALID_PARAMETER;
    int err = 0;
    UdpSocket* fresh = sockets_.open(remote_, &requested, &err);
    if (!fresh) {
        NALO_TLOG(LogLevel::Error, "local address change: socket: %s", strerror(-err));
        return statusFromBindError(err);
    }
    const ngtcp2_path path = pathBetween(fresh->localAddress(), remote_);
    const int rv = ngtcp2_conn_initiate_immediate_migration(conn_, &path, nowNs());
    if (rv != 0) {
        NALO_TLOG(LogLevel::Info, "local address change refused: %s", ngtcp2_strerror(rv));
        sockets_.close(fresh);
        return statusFromMigrationError(rv);
    }
    // Packets leave from the new socket from now on; the one we left (and
    // the last validated one) stay readable until the new path resolves.
    socket_ = fresh;
    local_ = fresh->localAddress();
    fallbackPending_ = false;
    retireSocketsAt_ = UINT64_MAX;
    queueLocalAddressChanged();
    return QUIC_STATUS_SUCCESS;
}

int Connection::pathValidation(const ngtcp2_path* path, ngtcp2_path_validation_result result)
{
    // The server learns its peer's new address from ngtcp2's current path
    // after each read (notePeerAddress), including a fall back.
    if (isServer || !socket_) return 0;
    if (!sameAddress(path->local.addr, &local_.Ip)) return 0; // an abandoned move
    if (result == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) {
        validatedSocket_ = socket_;
        // Packets the server sent before it saw us move may still be on the
        // way to the old sockets: they close a few round trips from now.
        if (sockets_.size() > 1) {
            const uint64_t grace =
                std::min(kClosePtoMultiplier * ngtcp2_conn_get_pto(conn_), kMaxClosePeriodNs);
            retireSocketsAt_ = nowNs() + grace;
        }
    } else if (result == NGTCP2_PATH_VALIDATION_RESULT_FAILURE && validatedSocket_ &&
               validatedSocket_ != socket_) {
        // Inside ngtcp2: the move back runs once it has returned (service).
        fallbackPending_ = true;
        needFlush_ = true;
    }
    return 0;
}

void Connection::fallBackToValidatedPath()
{
    fallbackPending_ = false;
    if (!conn_ || !isActive() || !validatedSocket_ || validatedSocket_ == socket_) return;
    const QUIC_ADDR back = validatedSocket_->localAddress();
    const ngtcp2_path path = pathBetween(back, remote_);
    const int rv = ngtcp2_conn_initiate_immediate_migration(conn_, &path, nowNs());
    if (rv != 0) {
        // Stuck on a path the server does not answer: end it now rather
        // than wait for the idle timeout.
        NALO_TLOG(LogLevel::Error, "local address change failed and the move back was refused: %s",
                  ngtcp2_strerror(rv));
        closeByTransport(QUIC_STATUS_UNREACHABLE);
        return;
    }
    NALO_TLOG(LogLevel::Info, "new local path failed validation; back on the previous one");
    UdpSocket* failed = socket_;
    socket_ = validatedSocket_;
    local_ = back;
    dropParkedOf(failed);
    sockets_.close(failed);
    queueLocalAddressChanged();
}

void Connection::retireOldSockets()
{
    retireSocketsAt_ = UINT64_MAX;
    if (!socket_) return;
    if (parkedSocket_ != socket_ && parkedSocket_ != validatedSocket_) dropParkedOf(parkedSocket_);
    sockets_.closeAllBut(socket_, validatedSocket_);
}

void Connection::queueLocalAddressChanged()
{
    const QUIC_ADDR addr = local_;
    queueEvent([addr](Connection& c) {
        QUIC_CONNECTION_EVENT ev{};
        ev.Type = QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED;
        ev.LOCAL_ADDRESS_CHANGED.Address = &addr;
        c.indicate(ev);
    });
}

void Connection::notePeerAddress()
{
    const ngtcp2_path* path = ngtcp2_conn_get_path(conn_);
    if (sameAddress(path->remote.addr, &remote_.Ip)) return;
    remote_ = QUIC_ADDR{};
    std::memcpy(&remote_.Ip, path->remote.addr, std::min<size_t>(path->remote.addrlen, sizeof(remote_)));
    // Only an accepted connection has an app to tell.
    if (!appOwned_) return;
    const QUIC_ADDR addr = remote_;
    queueEvent([addr](Connection& c) {
        QUIC_CONNECTION_EVENT ev{};
        ev.Type = QUIC_CONNECTION_EVENT_PEER_ADDRESS_CHANGED;
        ev.PEER_ADDRESS_CHANGED.Address = &addr;
        c.indicate(ev);
    });
}

} // namespace nalo::transport
