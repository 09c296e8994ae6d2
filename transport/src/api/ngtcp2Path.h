// Our socket addresses as ngtcp2 path endpoints.
#pragma once

#include "udp/udpSocket.h"

#include <ngtcp2/ngtcp2.h>

namespace nalo::transport {

// ngtcp2 only reads the address; the cast drops const for its struct.
inline ngtcp2_addr toNgAddr(const QUIC_ADDR& a)
{
    ngtcp2_addr out{};
    out.addr = const_cast<sockaddr*>(&a.Ip);
    out.addrlen = UdpSocket::addrLen(a);
    return out;
}

inline ngtcp2_path pathBetween(const QUIC_ADDR& local, const QUIC_ADDR& remote)
{
    return ngtcp2_path{toNgAddr(local), toNgAddr(remote), nullptr};
}

} // namespace nalo::transport
