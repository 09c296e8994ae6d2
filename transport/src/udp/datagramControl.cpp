#include "udp/datagramControl.h"

#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>

namespace nalo::transport {

namespace {

void appendMessage(uint8_t* control, size_t& used, int level, int type, const void* data, size_t len)
{
    auto* c = reinterpret_cast<cmsghdr*>(control + used);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(len);
    std::memcpy(CMSG_DATA(c), data, len);
    used += CMSG_SPACE(len);
}

} // namespace

bool isWildcard(const sockaddr* a)
{
    if (a == nullptr) return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr == htonl(INADDR_ANY);
    if (a->sa_family == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr);
    return false;
}

size_t writeSendControl(uint8_t* control, const SendControlContext& socket, const Envelope& env,
                        size_t segSize)
{
    std::memset(control, 0, kSendControlBytes);
    size_t used = 0;
    if (segSize > 0) {
        const uint16_t seg = uint16_t(segSize);
        appendMessage(control, used, SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg));
    }
    const bool ip = socket.family == AF_INET || socket.family == AF_INET6;
    if (!ip) return used;
    // The ECN mark of an unconnected socket's send (a connected one sets its
    // TOS instead, see UdpSocket::markSocket). Not-ECT is the socket's own
    // TOS, so it needs no message.
    if (env.ecn != 0) {
        const int tos = env.ecn & 0x3;
        // An IPv6 socket sends to IPv4-mapped peers through the IPv4 path,
        // which reads only IP_TOS; each path skips the other's level.
        appendMessage(control, used, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
        if (socket.family == AF_INET6)
            appendMessage(control, used, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos));
    }
    // A wildcard socket would let routing pick the source, which need not be
    // the address the peer wrote to (a peer that reached us at 127.0.0.2 is
    // answered from 127.0.0.1): name it.
    if (socket.wildcard && env.from && !isWildcard(env.from)) {
        if (env.from->sa_family == AF_INET && socket.family == AF_INET) {
            in_pktinfo info{};
            info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(env.from)->sin_addr;
            appendMessage(control, used, IPPROTO_IP, IP_PKTINFO, &info, sizeof(info));
        } else if (env.from->sa_family == AF_INET6 && socket.family == AF_INET6) {
            const auto* from = reinterpret_cast<const sockaddr_in6*>(env.from);
            in6_pktinfo info{};
            info.ipi6_addr = from->sin6_addr;
            // A link-local source is only unique on its interface.
            if (IN6_IS_ADDR_LINKLOCAL(&from->sin6_addr)) info.ipi6_ifindex = from->sin6_scope_id;
            appendMessage(control, used, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof(info));
        }
    }
    return used;
}

void readReceiveControl(const msghdr& msg, int socketFamily, ReceivedControl& out)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int stride = 0;
            std::memcpy(&stride, CMSG_DATA(c), sizeof(stride));
            if (stride > 0) out.segSize = size_t(stride);
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
            uint8_t tos = 0; // one byte for IPv4
            std::memcpy(&tos, CMSG_DATA(c), sizeof(tos));
            out.ecn = tos & 0x3;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
            int tclass = 0; // an int for IPv6
            std::memcpy(&tclass, CMSG_DATA(c), sizeof(tclass));
            out.ecn = uint8_t(tclass & 0x3);
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof(info));
            out.local = QUIC_ADDR{};
            if (socketFamily == AF_INET6) {
                out.local.Ipv6.sin6_family = AF_INET6;
                out.local.Ipv6.sin6_addr.s6_addr[10] = 0xff;
                out.local.Ipv6.sin6_addr.s6_addr[11] = 0xff;
                std::memcpy(&out.local.Ipv6.sin6_addr.s6_addr[12], &info.ipi_addr, 4);
            } else {
                out.local.Ipv4.sin_family = AF_INET;
                out.local.Ipv4.sin_addr = info.ipi_addr;
            }
            out.hasLocal = true;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof(info));
            out.local = QUIC_ADDR{};
            out.local.Ipv6.sin6_family = AF_INET6;
            out.local.Ipv6.sin6_addr = info.ipi6_addr;
            if (IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr)) out.local.Ipv6.sin6_scope_id = info.ipi6_ifindex;
            out.hasLocal = true;
        }
    }
}

} // namespace nalo::transport
