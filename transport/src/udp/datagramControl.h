// The control messages that travel with our datagrams: on a send, the GSO
// segment size, the ECN codepoint and the source address; on a receive, the
// GRO stride, the ECN bits and the address the datagram was sent to.
#pragma once

#include <msquic.h>

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

namespace nalo::transport {

// What is written on the outside of the datagrams of one send.
struct Envelope {
    const sockaddr* to = nullptr; // null: the connected peer
    socklen_t toLen = 0;
    // Our address they leave from. Only a socket bound to a wildcard
    // address passes it on (as IP_PKTINFO / IPV6_PKTINFO); one bound to a
    // single address sends from that address anyway.
    const sockaddr* from = nullptr;
    uint8_t ecn = 0; // the IP header's two ECN bits
};

// Room for a segment size, a TOS, a traffic class and a packet info.
constexpr size_t kSendControlBytes = 128;

// What a socket needs to know to write a send's control messages.
struct SendControlContext {
    int family = AF_UNSPEC; // the socket's: AF_INET, AF_INET6, anything else carries no IP options
    bool wildcard = false;  // bound to 0.0.0.0 or ::
};

// Fills control (kSendControlBytes, aligned for cmsghdr) with the messages a
// send of this envelope needs, plus UDP_SEGMENT when segSize > 0. Returns the
// bytes used (0: a plain send).
size_t writeSendControl(uint8_t* control, const SendControlContext& socket, const Envelope& env,
                        size_t segSize);

// What a received datagram's control messages said.
struct ReceivedControl {
    size_t segSize = 0; // the GRO stride, 0 when none was given
    uint8_t ecn = 0;
    bool hasLocal = false; // local holds the destination address (port 0)
    QUIC_ADDR local{};
};

// Reads a received message's control messages. socketFamily: an IPv4
// destination read on an IPv6 socket is reported IPv4-mapped, as the
// socket reports its peers.
void readReceiveControl(const msghdr& msg, int socketFamily, ReceivedControl& out);

// True for 0.0.0.0 and ::.
bool isWildcard(const sockaddr* a);

} // namespace nalo::transport
