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

    int fd() const { return fd_; }
    const QUIC_ADDR& localAddress() const { return local_; }
    socklen_t localLen() const { return addrLen(local_); }

    // Returns bytes received, or -errno (-EAGAIN when empty).
    ssize_t receive(uint8_t* buf, size_t len, QUIC_ADDR* from);
    // Returns 0, or -errno (-EAGAIN when the socket buffer is full).
    int send(const uint8_t* data, size_t len, const sockaddr* to, socklen_t toLen);

    static socklen_t addrLen(const QUIC_ADDR& a)
    {
        return a.Ip.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    }

private:
    int finishOpen();
    int fd_ = -1;
    bool connected_ = false;
    QUIC_ADDR local_{};
};

} // namespace nalo::transport
