#include "udp/udpSocket.h"

#include "common/limits.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace nalo::transport {

UdpSocket::~UdpSocket()
{
    if (fd_ >= 0) close(fd_);
}

int UdpSocket::finishOpen()
{
    int size = kSocketBufferBytes;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    socklen_t len = sizeof(local_);
    if (getsockname(fd_, &local_.Ip, &len) != 0) return -errno;
    return 0;
}

int UdpSocket::openBound(const QUIC_ADDR& local)
{
    int family = local.Ip.sa_family == AF_INET6 ? AF_INET6 : AF_INET;
    fd_ = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return -errno;
    QUIC_ADDR bindAddr = local;
    bindAddr.Ip.sa_family = sa_family_t(family);
    if (family == AF_INET6) {
        int off = 0; // accept IPv4-mapped peers too on a wildcard v6 socket
        setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    }
    if (bind(fd_, &bindAddr.Ip, addrLen(bindAddr)) != 0) return -errno;
    return finishOpen();
}

int UdpSocket::openConnected(const QUIC_ADDR& remote)
{
    fd_ = socket(remote.Ip.sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return -errno;
    if (connect(fd_, &remote.Ip, addrLen(remote)) != 0) return -errno;
    connected_ = true;
    return finishOpen();
}

ssize_t UdpSocket::receive(uint8_t* buf, size_t len, QUIC_ADDR* from)
{
    socklen_t fromLen = sizeof(*from);
    for (;;) {
        ssize_t n = recvfrom(fd_, buf, len, 0, &from->Ip, &fromLen);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return -errno;
    }
}

int UdpSocket::send(const uint8_t* data, size_t len, const sockaddr* to, socklen_t toLen)
{
    for (;;) {
        ssize_t n = connected_ ? ::send(fd_, data, len, MSG_NOSIGNAL)
                               : ::sendto(fd_, data, len, MSG_NOSIGNAL, to, toLen);
        if (n >= 0) return 0;
        if (errno == EINTR) continue;
        return -errno;
    }
}

} // namespace nalo::transport
