#include "udp/udpSocket.h"

#include "common/limits.h"
#include "common/log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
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
    // Segment size 0 turns GSO off for plain sends; the call only probes
    // that the kernel knows the option (batches set it per message).
    int zero = 0;
    gso_ = setsockopt(fd_, SOL_UDP, UDP_SEGMENT, &zero, sizeof(zero)) == 0;
    // GRO: a burst from one sender arrives as one read, split by its stride.
    int on = 1;
    setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof(on));
    // Each read reports its IP header's ECN bits (ngtcp2 counts them for
    // the ACKs it sends); on a dual-stack socket IPv4 peers report theirs
    // through IP_TOS.
    setsockopt(fd_, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on));
    setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof(on));
    socklen_t len = sizeof(local_);
    if (getsockname(fd_, &local_.Ip, &len) != 0) return -errno;
    control_.family = local_.Ip.sa_family;
    control_.wildcard = isWildcard(&local_.Ip);
    if (control_.wildcard) {
        // Which of our addresses a datagram came to is the local end of its
        // path; a socket bound to one address (or connected) knows it already.
        setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
        if (control_.family == AF_INET6) setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
    }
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

int UdpSocket::openConnected(const QUIC_ADDR& remote, const QUIC_ADDR* local, const SocketPrepare* prepare)
{
    fd_ = socket(remote.Ip.sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return -errno;
    if (prepare && *prepare && !(*prepare)(fd_, remote.Ip.sa_family)) return -ECANCELED;
    if (local) {
        if (local->Ip.sa_family != remote.Ip.sa_family) return -EAFNOSUPPORT;
        if (bind(fd_, &local->Ip, addrLen(*local)) != 0) return -errno;
    }
    if (connect(fd_, &remote.Ip, addrLen(remote)) != 0) return -errno;
    connected_ = true;
    return finishOpen();
}

int UdpSocket::adoptConnected(int fd)
{
    fd_ = fd;
    connected_ = true;
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return -errno;
    return finishOpen();
}

void UdpSocket::turnOff(Batching way)
{
    if (way == Batching::Gso) gso_ = false;
    if (way == Batching::Mmsg) mmsg_ = false;
}

ReceiveBatch::ReceiveBatch() : storage_(new uint8_t[kSlots * kReceiveBufferBytes]) {}

ReceiveBatch::~ReceiveBatch()
{
    delete[] storage_;
}

int UdpSocket::receive(ReceiveBatch& batch)
{
    mmsghdr msgs[ReceiveBatch::kSlots] = {};
    iovec iovs[ReceiveBatch::kSlots];
    for (size_t i = 0; i < ReceiveBatch::kSlots; ++i) {
        ReceiveBatch::Read& r = batch.reads_[i];
        r.from = QUIC_ADDR{};
        iovs[i] = iovec{batch.storage_ + i * kReceiveBufferBytes, kReceiveBufferBytes};
        msghdr& m = msgs[i].msg_hdr;
        m.msg_name = &r.from.Ip;
        m.msg_namelen = sizeof(r.from);
        m.msg_iov = &iovs[i];
        m.msg_iovlen = 1;
        m.msg_control = batch.control_[i];
        m.msg_controllen = ReceiveBatch::kControlBytes;
    }
    int n;
    do {
        n = recvmmsg(fd_, msgs, unsigned(ReceiveBatch::kSlots), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -errno;
    for (int i = 0; i < n; ++i) {
        ReceiveBatch::Read& r = batch.reads_[i];
        r.data = batch.storage_ + size_t(i) * kReceiveBufferBytes;
        r.len = msgs[i].msg_len;
        ReceivedControl rc;
        readReceiveControl(msgs[i].msg_hdr, control_.family, rc);
        r.segSize = rc.segSize > 0 ? rc.segSize : r.len;
        r.ecn = rc.ecn;
        r.to = local_;
        if (rc.hasLocal) {
            // The packet info names the address, the socket the port.
            const uint16_t port = QuicAddrGetPort(&local_);
            r.to = rc.local;
            QuicAddrSetPort(&r.to, port);
        }
    }
    return n;
}

ssize_t UdpSocket::sendSegments(const uint8_t* data, size_t len, size_t segSize, const Envelope& env)
{
    if (len <= segSize) {
        const int err = send(data, len, env);
        return err == 0 ? ssize_t(len) : err;
    }
    if (gso_) {
        const ssize_t n = sendGso(data, len, segSize, env);
        // A device without checksum offload (EIO) or a socket option GSO
        // cannot combine with (EINVAL): send this and later batches apart.
        if (n != -EIO && n != -EINVAL) return n;
        gso_ = false;
        NALO_TLOG(LogLevel::Info, "UDP GSO refused (%s); sending datagrams one by one", strerror(int(-n)));
    }
    return sendEach(data, len, segSize, env);
}

namespace {

// A message of one buffer to env's destination (none on a connected
// socket), with control messages when control is non-empty.
msghdr messageTo(const Envelope& env, bool connected, iovec* iov, uint8_t* control, size_t controlLen)
{
    msghdr msg{};
    if (!connected && env.to) {
        msg.msg_name = const_cast<sockaddr*>(env.to);
        msg.msg_namelen = env.toLen;
    }
    msg.msg_iov = iov;
    msg.msg_iovlen = 1;
    if (controlLen > 0) {
        msg.msg_control = control;
        msg.msg_controllen = controlLen;
    }
    return msg;
}

} // namespace

Envelope UdpSocket::markSocket(const Envelope& env)
{
    // A connected socket keeps its route only while its sends carry no IP
    // control message (the kernel looks the route up again for every send
    // that has one), and ngtcp2's mark rarely changes once it has validated
    // ECN: setting the socket's TOS when the mark changes costs a system
    // call now and then instead of a route lookup per send. An unconnected
    // socket looks its route up per send anyway, and a listener's one
    // socket serves connections in different ECN states, whose marks would
    // flip its TOS back and forth: it carries the mark in each send.
    if (!connected_ || (control_.family != AF_INET && control_.family != AF_INET6)) return env;
    Envelope out = env;
    if (env.ecn != socketEcn_) {
        const int tos = env.ecn & 0x3;
        const bool v6 = control_.family == AF_INET6;
        if (setsockopt(fd_, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_TCLASS : IP_TOS, &tos, sizeof(tos)) !=
            0)
            return env; // the control message marks this send
        // An IPv6 socket connected to an IPv4-mapped peer sends with IP_TOS.
        if (v6) setsockopt(fd_, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
        socketEcn_ = env.ecn;
    }
    out.ecn = 0; // the socket's TOS carries it
    return out;
}

ssize_t UdpSocket::sendGso(const uint8_t* data, size_t len, size_t segSize, const Envelope& env)
{
    iovec iov{const_cast<uint8_t*>(data), len};
    alignas(cmsghdr) uint8_t control[kSendControlBytes];
    const size_t controlLen = writeSendControl(control, control_, markSocket(env), segSize);
    msghdr msg = messageTo(env, connected_, &iov, control, controlLen);
    for (;;) {
        const ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n >= 0) return ssize_t(len);
        if (errno == EINTR) continue;
        return -errno;
    }
}

ssize_t UdpSocket::sendEach(const uint8_t* data, size_t len, size_t segSize, const Envelope& env)
{
    size_t done = 0;
    if (mmsg_) {
        // Every datagram of the batch carries the same marks: the messages
        // share one control buffer, which the kernel only reads.
        alignas(cmsghdr) uint8_t control[kSendControlBytes];
        const size_t controlLen = writeSendControl(control, control_, markSocket(env), 0);
        mmsghdr msgs[kMaxBatchSegments] = {};
        iovec iovs[kMaxBatchSegments];
        unsigned count = 0;
        for (size_t off = 0; off < len && count < kMaxBatchSegments; off += segSize, ++count) {
            iovs[count] = iovec{const_cast<uint8_t*>(data + off), std::min(segSize, len - off)};
            msgs[count].msg_hdr = messageTo(env, connected_, &iovs[count], control, controlLen);
        }
        int n;
        do {
            n = sendmmsg(fd_, msgs, count, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n >= 0) {
            for (int i = 0; i < n; ++i) done += iovs[i].iov_len;
            if (unsigned(n) < count || done == len) return ssize_t(done);
        } else if (errno == ENOSYS) {
            mmsg_ = false;
        } else {
            return -errno;
        }
    }
    while (done < len) {
        const size_t n = std::min(segSize, len - done);
        const int err = send(data + done, n, env);
        if (err != 0) return done > 0 ? ssize_t(done) : err;
        done += n;
    }
    return ssize_t(done);
}

int UdpSocket::send(const uint8_t* data, size_t len, const Envelope& env)
{
    alignas(cmsghdr) uint8_t control[kSendControlBytes];
    const size_t controlLen = writeSendControl(control, control_, markSocket(env), 0);
    iovec iov{const_cast<uint8_t*>(data), len};
    const msghdr msg = messageTo(env, connected_, &iov, control, controlLen);
    for (;;) {
        // Without control messages a plain send does the same.
        const ssize_t n = controlLen > 0 ? ::sendmsg(fd_, &msg, MSG_NOSIGNAL)
                          : connected_   ? ::send(fd_, data, len, MSG_NOSIGNAL)
                                         : ::sendto(fd_, data, len, MSG_NOSIGNAL, env.to, env.toLen);
        if (n >= 0) return 0;
        if (errno == EINTR) continue;
        return -errno;
    }
}

} // namespace nalo::transport
