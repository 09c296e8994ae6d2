#include "quicclient/connection/tcp/detail/socketIo.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace quicclient::client::detail {

namespace {

using Clock = IoClock;

enum class WaitResult { Ready, TimedOut, Failed };

// Waits until fd is ready for events or the deadline passes. EINTR resumes the
// wait with the time that is left, so signals neither cut it short nor extend it.
WaitResult waitUntil(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        int waitMs = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
        pollfd pfd{fd, events, 0};
        int rc = ::poll(&pfd, 1, waitMs);
        if (rc > 0) return WaitResult::Ready; // errors and hang-ups surface in the next call
        if (rc == 0) {
            if (Clock::now() >= deadline) return WaitResult::TimedOut;
            continue; // poll rounds to milliseconds; wait out the remainder
        }
        if (errno != EINTR) return WaitResult::Failed;
    }
}

// Longer than any exchange could want (a caller may pass milliseconds::max()
// for "no bound"), and short enough that adding it to the clock's time can
// never overflow.
constexpr std::chrono::milliseconds kLongestBound = std::chrono::hours(24 * 365 * 100);

// The timeout as a wait can use: none below zero, none beyond kLongestBound.
std::chrono::milliseconds nonNegative(std::chrono::milliseconds timeout)
{
    return std::clamp(timeout, std::chrono::milliseconds(0), kLongestBound);
}

bool setNonBlocking(int fd, bool nonBlocking)
{
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

} // namespace

IoBounds IoBounds::startingNow(std::chrono::milliseconds stall, std::chrono::milliseconds total)
{
    return IoBounds{nonNegative(stall), Clock::now() + nonNegative(total)};
}

IoBounds IoBounds::stallOnly(std::chrono::milliseconds stall)
{
    return IoBounds{nonNegative(stall), Clock::time_point::max()};
}

Clock::time_point IoBounds::waitEnd() const
{
    const Clock::time_point now = Clock::now();
    return deadline - now <= stall ? deadline : now + stall;
}

Socket::~Socket()
{
    reset();
}

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept
{
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
}

void Socket::reset(int fd) noexcept
{
    if (fd_ >= 0 && fd_ != fd) ::close(fd_); // no retry on EINTR: the fd is gone on Linux
    fd_ = fd;
}

Socket connectWithTimeout(const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout)
{
    return connectWithTimeout(addr, len, IoBounds::stallOnly(timeout));
}

Socket connectWithTimeout(const sockaddr* addr, socklen_t len, const IoBounds& bounds)
{
    if (addr == nullptr) return Socket();
    Socket sock(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.valid() || !setNonBlocking(sock.fd(), true)) return Socket();

    if (::connect(sock.fd(), addr, len) != 0) {
        // EINTR on a non-blocking connect leaves the attempt running, like EINPROGRESS.
        if (errno != EINPROGRESS && errno != EINTR) return Socket();
        const WaitResult waited = waitUntil(sock.fd(), POLLOUT, bounds.waitEnd());
        if (waited == WaitResult::TimedOut) errno = ETIMEDOUT;
        if (waited != WaitResult::Ready) return Socket();
        int soError = 0;
        socklen_t soLen = sizeof(soError);
        if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &soError, &soLen) != 0 || soError != 0) {
            if (soError != 0) errno = soError; // ECONNREFUSED, EHOSTUNREACH, ...
            return Socket();
        }
    }
    if (!setNonBlocking(sock.fd(), false)) return Socket();
    return sock;
}

bool sendAll(int fd, const void* data, std::size_t len, std::chrono::milliseconds timeout)
{
    return sendAll(fd, data, len, IoBounds::stallOnly(timeout));
}

bool sendAll(int fd, const void* data, std::size_t len, const IoBounds& bounds, bool moreFollows)
{
    if (fd < 0 || (data == nullptr && len > 0)) return false;
    const char* next = static_cast<const char*>(data);
    auto waitEnd = bounds.waitEnd();
    while (len > 0) {
        // MSG_DONTWAIT keeps a blocking socket from stalling past the deadline
        // when the peer's window is full; MSG_NOSIGNAL turns a closed peer into
        // EPIPE instead of a process-killing SIGPIPE.
        ssize_t sent = ::send(fd, next, len, MSG_NOSIGNAL | MSG_DONTWAIT | (moreFollows ? MSG_MORE : 0));
        if (sent > 0) {
            next += sent;
            len -= static_cast<std::size_t>(sent);
            waitEnd = bounds.waitEnd();
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const WaitResult waited = waitUntil(fd, POLLOUT, waitEnd);
            if (waited == WaitResult::TimedOut) errno = ETIMEDOUT;
            if (waited != WaitResult::Ready) return false;
            continue;
        }
        return false;
    }
    return true;
}

long recvSome(int fd, void* data, std::size_t len, std::chrono::milliseconds timeout)
{
    return recvSomeUntil(fd, data, len, Clock::now() + nonNegative(timeout));
}

long recvSome(int fd, void* data, std::size_t len, const IoBounds& bounds)
{
    return recvSomeUntil(fd, data, len, bounds.waitEnd());
}

long recvSomeUntil(int fd, void* data, std::size_t len, Clock::time_point waitEnd)
{
    if (fd < 0 || data == nullptr) return -1;
    if (len == 0) return 0;
    for (;;) {
        ssize_t got = ::recv(fd, data, len, MSG_DONTWAIT);
        if (got >= 0) return static_cast<long>(got);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        const WaitResult waited = waitUntil(fd, POLLIN, waitEnd);
        if (waited == WaitResult::TimedOut) errno = ETIMEDOUT;
        if (waited != WaitResult::Ready) return -1;
    }
}

bool recvExact(int fd, void* data, std::size_t len, std::chrono::milliseconds timeout)
{
    return recvExact(fd, data, len, IoBounds::stallOnly(timeout));
}

bool recvExact(int fd, void* data, std::size_t len, const IoBounds& bounds)
{
    if (len == 0) return fd >= 0;
    char* next = static_cast<char*>(data);
    while (len > 0) {
        long got = recvSome(fd, next, len, bounds);
        if (got <= 0) return false;
        next += got;
        len -= static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace quicclient::client::detail
