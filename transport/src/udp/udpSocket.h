// A non-blocking UDP socket (RAII) with the few calls the transport needs.
// Every call reports failure as -errno, the kernel's own convention.
#pragma once

#include "udp/datagramControl.h"

#include <msquic.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/socket.h>
#include <sys/types.h>

namespace nalo::transport {

// What one receive call read: per read, one datagram or (with GRO) several
// datagrams of one sender back to back, each segSize bytes but the last,
// with the sender, our address it was sent to and the ECN codepoint of its
// IP header. Each slot has its
// own data and control buffer, as recvmmsg needs; the data buffers' pages
// are touched only as datagrams fill them.
class ReceiveBatch {
public:
    struct Read {
        const uint8_t* data = nullptr;
        size_t len = 0;
        size_t segSize = 0;
        QUIC_ADDR from{};
        // The socket's address; on a socket bound to a wildcard address,
        // the one the sender wrote to (its packet info) with our port.
        QUIC_ADDR to{};
        uint8_t ecn = 0; // the IP header's two ECN bits
    };
    ReceiveBatch();
    ~ReceiveBatch();
    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;
    static constexpr size_t capacity() { return kSlots; }
    const Read& operator[](size_t i) const { return reads_[i]; }

private:
    friend class UdpSocket;
    static constexpr size_t kSlots = 8;
    // Room for a GRO segment size and a TOS/traffic class (each an int) and
    // an IPv4 and an IPv6 packet info.
    static constexpr size_t kControlBytes = 160;
    uint8_t* storage_ = nullptr; // kSlots buffers of kReceiveBufferBytes
    Read reads_[kSlots];
    alignas(cmsghdr) uint8_t control_[kSlots][kControlBytes];
};

// Sees a fresh socket (fd, AF_INET or AF_INET6) before it is bound or
// connected; false refuses it.
using SocketPrepare = std::function<bool(int fd, int family)>;

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Opens a socket of the address's family bound to it (port 0 = ephemeral).
    // Returns 0 or -errno.
    int openBound(const QUIC_ADDR& local);
    // Opens a socket connect()ed to remote, bound first to local when given
    // (port 0 there = ephemeral), else to what the kernel picks. prepare,
    // when given, sees the new socket before it is bound or connected (an
    // app ties it to a network there); its false fails the open with
    // -ECANCELED. Returns 0 or -errno.
    int openConnected(const QUIC_ADDR& remote, const QUIC_ADDR* local = nullptr,
                      const SocketPrepare* prepare = nullptr);
    // Takes ownership of an already connected datagram socket. Tests hand
    // it one end of a Unix datagram pair: unlike loopback UDP, whose sender
    // memory is released as soon as a datagram is handed over, its bounded
    // peer queue fills, so EAGAIN and EPOLLOUT are the kernel's own.
    int adoptConnected(int fd);

    int fd() const { return fd_; }
    const QUIC_ADDR& localAddress() const { return local_; }
    // Bound to 0.0.0.0 or ::: each read reports the address it came to and
    // sends name their source.
    bool wildcard() const { return control_.wildcard; }
    socklen_t localLen() const { return addrLen(local_); }

    // Reads what is queued, up to batch.capacity() reads, in one recvmmsg.
    // Returns the reads taken (batch[0..n)), or -errno (-EAGAIN when empty).
    int receive(ReceiveBatch& batch);
    // Sends one datagram. Returns 0, or -errno (-EAGAIN when the socket
    // buffer is full).
    int send(const uint8_t* data, size_t len, const Envelope& env);
    // Sends datagrams of one path and one ECN mark held back to back in
    // data, each segSize bytes but the last, in one call: UDP GSO, or
    // sendmmsg when the kernel refuses GSO, or one send each when it has no
    // sendmmsg. Returns the bytes taken (whole datagrams; fewer than len
    // when the socket buffer filled midway), or -errno when none were
    // (-EAGAIN: full).
    ssize_t sendSegments(const uint8_t* data, size_t len, size_t segSize, const Envelope& env);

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
    // The envelope a send writes as control messages: on a connected
    // socket the ECN mark moves into the socket's own TOS instead.
    Envelope markSocket(const Envelope& env);
    ssize_t sendGso(const uint8_t* data, size_t len, size_t segSize, const Envelope& env);
    ssize_t sendEach(const uint8_t* data, size_t len, size_t segSize, const Envelope& env);
    int fd_ = -1;
    SendControlContext control_;
    uint8_t socketEcn_ = 0; // the ECN bits of the socket's own TOS
    bool connected_ = false;
    bool gso_ = false; // the kernel takes UDP_SEGMENT; cleared when it refuses a batch
    bool mmsg_ = true; // sendmmsg exists
    QUIC_ADDR local_{};
};

} // namespace nalo::transport
