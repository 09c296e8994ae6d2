// A non-blocking UDP socket (RAII) with the few calls the transport needs.
// Every call reports failure as -errno, the kernel's own convention.
#pragma once

#include <msquic.h>

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

namespace nalo::transport {

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Opens a socket of the address's family bound to it (port 0 = ephemeral).
    // Returns 0 or -errno.
    int openBound(const QUIC_ADDR& local);
    // Opens an ephemeral socket connect()ed to remote. Returns 0 or -errno.
    int openConnected(const QUIC_ADDR& remote);
    // Takes ownership of an already connected datagram socket. Tests hand
    // it one end of a Unix datagram pair: unlike loopback UDP, whose sender
    // memory is released as soon as a datagram is handed over, its bounded
    // peer queue fills, so EAGAIN and EPOLLOUT are the kernel's own.
    int adoptConnected(int fd);

    int fd() const { return fd_; }
    const QUIC_ADDR& localAddress() const { return local_; }
    socklen_t localLen() const { return addrLen(local_); }

    // Returns bytes received, or -errno (-EAGAIN when empty). With GRO the
    // buffer may hold several datagrams of one sender back to back, each
    // *segSize bytes but the last; *segSize is the length for a single one.
    ssize_t receive(uint8_t* buf, size_t len, QUIC_ADDR* from, size_t* segSize);
    // Returns 0, or -errno (-EAGAIN when the socket buffer is full).
    int send(const uint8_t* data, size_t len, const sockaddr* to, socklen_t toLen);
    // Sends datagrams of one path held back to back in data, each segSize
    // bytes but the last, in one call: UDP GSO, or sendmmsg when the kernel
    // refuses GSO, or one send each when it has no sendmmsg. Returns the
    // bytes taken (whole datagrams; fewer than len when the socket buffer
    // filled midway), or -errno when none were (-EAGAIN: full).
    ssize_t sendSegments(const uint8_t* data, size_t len, size_t segSize, const sockaddr* to,
                         socklen_t toLen);

    // How sendSegments carries a batch, best first: one UDP GSO send, one
    // sendmmsg, or a send per datagram. It steps down when the kernel
    // refuses a way; turnOff does the same at once (tests reach each
    // fallback through it; a benchmark may compare the ways).
    enum class Batching { Gso, Mmsg, Single };
    Batching batching() const { return gso_ ? Batching::Gso : mmsg_ ? Batching::Mmsg : Batching::Single; }
    void turnOff(Batching way);

    static socklen_t addrLen(const QUIC_ADDR& a)
    {
        return a.Ip.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    }

private:
    int finishOpen();
    ssize_t sendGso(const uint8_t* data, size_t len, size_t segSize, const sockaddr* to, socklen_t toLen);
    ssize_t sendEach(const uint8_t* data, size_t len, size_t segSize, const sockaddr* to, socklen_t toLen);
    int fd_ = -1;
    bool connected_ = false;
    bool gso_ = false; // the kernel takes UDP_SEGMENT; cleared when it refuses a batch
    bool mmsg_ = true; // sendmmsg exists
    QUIC_ADDR local_{};
};

} // namespace nalo::transport
