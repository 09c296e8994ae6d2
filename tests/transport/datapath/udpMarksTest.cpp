// What our datagrams carry besides their bytes: the ECN codepoint of each
// send arrives in the IP header of every datagram it sent, whichever way
// the batch left (GSO, sendmmsg, one by one), over IPv4, IPv6, from a
// dual-stack socket to an IPv4 peer and from a connected socket; and a socket bound to a wildcard
// address learns which of our addresses each datagram came to and answers
// from that address.
#include "tests/transport/datapath/datagramProbe.h"
#include "udp/udpSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>

namespace nalo::transport_test {
using nalo::transport::Envelope;
using nalo::transport::ReceiveBatch;
using nalo::transport::UdpSocket;
using Batching = UdpSocket::Batching;
namespace {

QUIC_ADDR address(const char* ip, uint16_t port)
{
    QUIC_ADDR a{};
    if (inet_pton(AF_INET, ip, &a.Ipv4.sin_addr) == 1) {
        a.Ipv4.sin_family = AF_INET;
        a.Ipv4.sin_port = htons(port);
    } else {
        inet_pton(AF_INET6, ip, &a.Ipv6.sin6_addr);
        a.Ipv6.sin6_family = AF_INET6;
        a.Ipv6.sin6_port = htons(port);
    }
    return a;
}

std::string text(const QUIC_ADDR& a)
{
    char buf[INET6_ADDRSTRLEN] = {};
    if (a.Ip.sa_family == AF_INET6)
        inet_ntop(AF_INET6, &a.Ipv6.sin6_addr, buf, sizeof buf);
    else
        inet_ntop(AF_INET, &a.Ipv4.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(QuicAddrGetPort(&a));
}

// ::1 is missing where IPv6 is off.
bool ipv6LoopbackUsable()
{
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const QUIC_ADDR a = address("::1", 0);
    const bool ok = bind(fd, &a.Ip, sizeof(sockaddr_in6)) == 0;
    close(fd);
    return ok;
}

// A plain blocking socket that reads each datagram with its sender and the
// ECN bits of its IP header, as any peer's kernel sees them.
class MarkReader {
public:
    struct Datagram {
        size_t len;
        int64_t seq;
        int ecn; // -1: no TOS/traffic class reported
        QUIC_ADDR from;
    };
    explicit MarkReader(const QUIC_ADDR& bindTo)
    {
        const int family = bindTo.Ip.sa_family;
        fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on));
        if (family == AF_INET6) setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof(on));
        bound_ = bind(fd_, &bindTo.Ip, UdpSocket::addrLen(bindTo)) == 0;
        timeval timeout{5, 0}; // bounds every wait
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        socklen_t len = sizeof(address_);
        getsockname(fd_, &address_.Ip, &len);
    }
    ~MarkReader() { close(fd_); }
    bool bound() const { return bound_; }
    int fd() const { return fd_; }
    const QUIC_ADDR& address() const { return address_; }

    std::vector<Datagram> receive(size_t count)
    {
        std::vector<Datagram> got;
        std::vector<uint8_t> buf(65536);
        for (size_t i = 0; i < count; ++i) {
            Datagram d{0, -1, -1, {}};
            iovec iov{buf.data(), buf.size()};
            alignas(cmsghdr) uint8_t control[128];
            msghdr msg{};
            msg.msg_name = &d.from;
            msg.msg_namelen = sizeof(d.from);
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            const ssize_t n = recvmsg(fd_, &msg, 0);
            if (n < 0) break;
            d.len = size_t(n);
            d.seq = readDatagram(buf.data(), d.len);
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) d.ecn = *CMSG_DATA(c) & 0x3;
                if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
                    int tclass = 0;
                    std::memcpy(&tclass, CMSG_DATA(c), sizeof(tclass));
                    d.ecn = tclass & 0x3;
                }
            }
            got.push_back(d);
        }
        return got;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
    QUIC_ADDR address_{};
};

struct MarkCase {
    const char* name;
    const char* receiverAt; // the plain reader's address
    const char* senderAt;   // ours, unconnected (a listener's socket)
    const char* sendTo;     // how our socket names the reader ("" = its address)
    Batching way;
    bool connected = false; // a client's socket: connected to the reader
};

// Names the case in test output (and keeps CTest names stable).
void PrintTo(const MarkCase& c, std::ostream* os)
{
    *os << c.name;
}

class EcnMarks : public ::testing::TestWithParam<MarkCase> {};

TEST_P(EcnMarks, EveryDatagramCarriesTheMarkOfItsSend)
{
    const MarkCase& c = GetParam();
    const bool v6 = std::string(c.receiverAt).find(':') != std::string::npos ||
                    std::string(c.senderAt).find(':') != std::string::npos;
    if (v6 && !ipv6LoopbackUsable()) GTEST_SKIP() << "no IPv6 loopback";
    MarkReader reader(address(c.receiverAt, 0));
    ASSERT_TRUE(reader.bound());
    UdpSocket sender;
    if (c.connected)
        ASSERT_EQ(sender.openConnected(reader.address()), 0);
    else
        ASSERT_EQ(sender.openBound(address(c.senderAt, 0)), 0);
    if (c.way != Batching::Gso) sender.turnOff(Batching::Gso);
    if (c.way == Batching::Single) sender.turnOff(Batching::Mmsg);
    ASSERT_EQ(sender.batching(), c.way);
    QUIC_ADDR to = reader.address();
    if (*c.sendTo) to = address(c.sendTo, QuicAddrGetPort(&reader.address()));

    // Batches one after another whose mark changes each time (as ngtcp2's
    // marks change while it validates ECN), then single datagrams.
    const uint8_t marks[] = {2, 0, 1, 3, 2};
    const std::vector<size_t> sizes = {1200, 1200, 1200, 700};
    std::vector<std::pair<uint32_t, uint8_t>> expected; // seq, mark
    uint32_t seq = 0;
    // A connected socket's sends name no destination.
    auto envelope = [&](uint8_t mark) {
        Envelope env;
        if (!c.connected) {
            env.to = &to.Ip;
            env.toLen = UdpSocket::addrLen(to);
        }
        env.ecn = mark;
        return env;
    };
    for (uint8_t mark : marks) {
        const auto batch = makeBatch(sizes, seq);
        ASSERT_EQ(sender.sendSegments(batch.data(), batch.size(), 1200, envelope(mark)),
                  ssize_t(batch.size()));
        for (size_t i = 0; i < sizes.size(); ++i) expected.emplace_back(seq++, mark);
    }
    for (uint8_t mark : marks) {
        uint8_t one[300];
        fillDatagram(one, sizeof one, seq);
        ASSERT_EQ(sender.send(one, sizeof one, envelope(mark)), 0);
        expected.emplace_back(seq++, mark);
    }

    const auto got = reader.receive(expected.size());
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].seq, int64_t(expected[i].first)) << "datagram " << i;
        EXPECT_EQ(got[i].ecn, int(expected[i].second)) << "datagram " << i;
    }
    EXPECT_EQ(sender.batching(), c.way) << "no way was refused";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, EcnMarks,
    ::testing::Values(MarkCase{"Ipv4Gso", "127.0.0.1", "127.0.0.1", "", Batching::Gso},
                      MarkCase{"Ipv4Sendmmsg", "127.0.0.1", "127.0.0.1", "", Batching::Mmsg},
                      MarkCase{"Ipv4Single", "127.0.0.1", "127.0.0.1", "", Batching::Single},
                      MarkCase{"Ipv6Gso", "::1", "::1", "", Batching::Gso},
                      MarkCase{"Ipv6Sendmmsg", "::1", "::1", "", Batching::Mmsg},
                      // A client's connected socket sets its TOS when the mark changes.
                      MarkCase{"Ipv4ConnectedGso", "127.0.0.1", "127.0.0.1", "", Batching::Gso, true},
                      MarkCase{"Ipv4ConnectedSendmmsg", "127.0.0.1", "127.0.0.1", "", Batching::Mmsg, true},
                      MarkCase{"Ipv6ConnectedSingle", "::1", "::1", "", Batching::Single, true},
                      // A dual-stack listener answering an IPv4 client.
                      MarkCase{"DualStackToIpv4Gso", "127.0.0.1", "::", "::ffff:127.0.0.1", Batching::Gso},
                      MarkCase{"DualStackToIpv4Single", "127.0.0.1", "::", "::ffff:127.0.0.1",
                               Batching::Single}),
    [](const ::testing::TestParamInfo<MarkCase>& info) { return std::string(info.param.name); });

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

struct WildcardCase {
    const char* name;
    const char* bindTo;       // our socket's address (port 0)
    const char* peerAt;       // the peer's socket
    const char* writeTo;      // the address the peer writes to (with our port)
    const char* expectedTo;   // what our read reports as our address
    const char* expectedFrom; // the source of our answer, as the peer sees it
};

void PrintTo(const WildcardCase& c, std::ostream* os)
{
    *os << c.name;
}

class PacketInfo : public ::testing::TestWithParam<WildcardCase> {};

TEST_P(PacketInfo, ReadReportsOurAddressAndTheAnswerLeavesFromIt)
{
    const WildcardCase& c = GetParam();
    const bool v6 = std::string(c.bindTo).find(':') != std::string::npos;
    if (v6 && !ipv6LoopbackUsable()) GTEST_SKIP() << "no IPv6 loopback";
    UdpSocket ours;
    ASSERT_EQ(ours.openBound(address(c.bindTo, 0)), 0);
    const uint16_t port = QuicAddrGetPort(&ours.localAddress());
    MarkReader peer(address(c.peerAt, 0));
    ASSERT_TRUE(peer.bound());

    const QUIC_ADDR target = address(c.writeTo, port);
    uint8_t question[200];
    fillDatagram(question, sizeof question, 1);
    ASSERT_EQ(sendto(peer.fd(), question, sizeof question, 0, &target.Ip, UdpSocket::addrLen(target)),
              ssize_t(sizeof question));
    ASSERT_TRUE(readable(ours.fd()));
    ReceiveBatch batch;
    ASSERT_EQ(ours.receive(batch), 1);
    const ReceiveBatch::Read& r = batch[0];
    EXPECT_EQ(text(r.to), text(address(c.expectedTo, port)));

    // The answer names the address the question came to.
    uint8_t answer[150];
    fillDatagram(answer, sizeof answer, 2);
    Envelope env;
    env.to = &r.from.Ip;
    env.toLen = UdpSocket::addrLen(r.from);
    env.from = &r.to.Ip;
    env.ecn = 2;
    ASSERT_EQ(ours.send(answer, sizeof answer, env), 0);
    const auto got = peer.receive(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].seq, 2);
    EXPECT_EQ(got[0].ecn, 2);
    EXPECT_EQ(text(got[0].from), text(address(c.expectedFrom, port)));
}

INSTANTIATE_TEST_SUITE_P(
    Binds, PacketInfo,
    ::testing::Values(
        // Routing alone would answer 127.0.0.2 from 127.0.0.1.
        WildcardCase{"Ipv4Wildcard", "0.0.0.0", "127.0.0.1", "127.0.0.2", "127.0.0.2", "127.0.0.2"},
        WildcardCase{"Ipv4WildcardFirstAddress", "0.0.0.0", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                     "127.0.0.1"},
        WildcardCase{"DualStackWildcardIpv4Peer", "::", "127.0.0.1", "127.0.0.2", "::ffff:127.0.0.2",
                     "127.0.0.2"},
        WildcardCase{"Ipv6Wildcard", "::", "::1", "::1", "::1", "::1"},
        // A socket bound to one address reports that address, as before.
        WildcardCase{"Ipv4SpecificAddress", "127.0.0.2", "127.0.0.1", "127.0.0.2", "127.0.0.2", "127.0.0.2"}),
    [](const ::testing::TestParamInfo<WildcardCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace nalo::transport_test
