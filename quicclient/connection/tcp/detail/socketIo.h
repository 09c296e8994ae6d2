#pragma once

// Small helpers for blocking TCP sockets whose every wait is bounded: the
// content-service exchange and the HTTP/1.1 exchange both build on them.
// Each wait (connect, room to send, data to receive) is limited twice: by a
// stall timeout that restarts whenever the peer makes progress, so large
// transfers are not cut off while a stalled peer still is, and by the
// deadline of the whole exchange, so a peer that trickles a byte now and then
// cannot hold the caller for ever. A call that fails leaves errno telling why;
// a wait that ran out leaves ETIMEDOUT (IoBounds::deadlinePassed tells which
// bound it was), so callers can tell a silent peer from a refusing one.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>

namespace quicclient::client::detail {

using IoClock = std::chrono::steady_clock;

// The bounds of one exchange's waits, fixed when the exchange begins.
struct IoBounds {
    // Longest wait without progress from the peer.
    std::chrono::milliseconds stall{0};
    // No wait goes past this.
    IoClock::time_point deadline = IoClock::time_point::max();

    // An exchange that starts now and must be over within total.
    static IoBounds startingNow(std::chrono::milliseconds stall, std::chrono::milliseconds total);
    // Only the stall timeout, no deadline.
    static IoBounds stallOnly(std::chrono::milliseconds stall);
    // When a wait that starts now must end: a stall away, never past the deadline.
    IoClock::time_point waitEnd() const;
    bool deadlinePassed() const { return IoClock::now() >= deadline; }
};

// Owns one file descriptor and closes it exactly once. Move-only.
class Socket {
public:
    Socket() noexcept = default;
    explicit Socket(int fd) noexcept : fd_(fd) {}
    ~Socket();

    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }

    // Closes the current descriptor (if any) and takes ownership of fd.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Opens a stream socket of addr's family (IPv4 or IPv6), connects it to addr
// within timeout and returns it in blocking mode with close-on-exec set.
// Returns an invalid Socket on any failure or when the timeout expires.
Socket connectWithTimeout(const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout);
Socket connectWithTimeout(const sockaddr* addr, socklen_t len, const IoBounds& bounds);

// Writes all len bytes, continuing partial writes and retrying on EINTR.
// Never raises SIGPIPE. False on error, on a closed peer, or when the peer
// takes nothing for longer than timeout.
bool sendAll(int fd, const void* data, std::size_t len, std::chrono::milliseconds timeout);
// moreFollows: the caller sends more right after (the body after its head), so
// the kernel holds a short tail for it rather than sending it alone and then
// waiting for its acknowledgement before the rest.
bool sendAll(int fd, const void* data, std::size_t len, const IoBounds& bounds, bool moreFollows = false);

// Reads exactly len bytes. False on error, on the peer closing before len bytes
// arrived, or when nothing arrives for longer than timeout; what was read
// before a failure is left in data and must not be relied on.
bool recvExact(int fd, void* data, std::size_t len, std::chrono::milliseconds timeout);
bool recvExact(int fd, void* data, std::size_t len, const IoBounds& bounds);

// Reads at most len bytes as soon as any are available. Returns the count read,
// 0 when the peer has closed its side (or len is 0), -1 on error or timeout.
long recvSome(int fd, void* data, std::size_t len, std::chrono::milliseconds timeout);
long recvSome(int fd, void* data, std::size_t len, const IoBounds& bounds);
// The same read, waiting at most until waitEnd.
long recvSomeUntil(int fd, void* data, std::size_t len, IoClock::time_point waitEnd);

} // namespace quicclient::client::detail
