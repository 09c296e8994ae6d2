/*
 * Owns a client's connected UDP sockets in one vector and keeps each registered on the worker from
 * open() until it is closed. Lookups scan the vector and hand out raw pointers, which survive its
 * growth because only the owning pointers move. Closing unregisters first, then erases.
 */
#include "udp/pathSockets.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace nalo::transport {

bool sameAddress(const sockaddr* a, const sockaddr* b)
{
    if (a == nullptr || b == nullptr || a->sa_family != b->sa_family) return false;
    if (a->sa_family == AF_INET) {
        auto* x = reinterpret_cast<const sockaddr_in*>(a);
        auto* y = reinterpret_cast<const sockaddr_in*>(b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a->sa_family == AF_INET6) {
        auto* x = reinterpret_cast<const sockaddr_in6*>(a);
        auto* y = reinterpret_cast<const sockaddr_in6*>(b);
        return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
               std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(x->sin6_addr)) == 0;
    }
    return false;
}

UdpSocket* PathSockets::open(const QUIC_ADDR& remote, const QUIC_ADDR* local, int* err)
{
    auto socket = std::make_unique<UdpSocket>();
    *err = socket->openConnected(remote, local, &prepare_);
    // Nothing is registered yet; the local unique_ptr closes whatever descriptor the failed open
    // left.
    if (*err != 0) return nullptr;
    worker_.addFd(socket->fd(), &owner_);
    sockets_.push_back(std::move(socket));
    return sockets_.back().get();
}

UdpSocket* PathSockets::byFd(int fd) const
{
    for (auto& s : sockets_)
        if (s->fd() == fd) return s.get();
    return nullptr;
}

UdpSocket* PathSockets::byLocal(const sockaddr* addr) const
{
    for (auto& s : sockets_)
        if (sameAddress(&s->localAddress().Ip, addr)) return s.get();
    return nullptr;
}

void PathSockets::close(UdpSocket* socket)
{
    auto it = std::find_if(sockets_.begin(), sockets_.end(), [&](auto& s) { return s.get() == socket; });
    if (it == sockets_.end()) return;
    // Erasing closes the descriptor, whose number the kernel may then reuse, so the worker must
    // drop it beforehand.
    worker_.removeFd((*it)->fd());
    sockets_.erase(it);
}

void PathSockets::closeAllBut(const UdpSocket* keep, const UdpSocket* alsoKeep)
{
    for (auto it = sockets_.begin(); it != sockets_.end();) {
        // A null argument matches no entry, since open() stores only real sockets.
        if (it->get() == keep || it->get() == alsoKeep) {
            ++it;
            continue;
        }
        worker_.removeFd((*it)->fd());
        it = sockets_.erase(it);
    }
}

} // namespace nalo::transport
