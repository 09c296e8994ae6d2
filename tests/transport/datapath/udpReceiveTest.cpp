// One receive call takes every queued datagram (recvmmsg), reports each
// one's sender and IP ECN bits, and a GSO burst read as one GRO batch
// splits back into the datagrams that were sent.
#include "tests/transport/datapath/datagramProbe.h"
#include "udp/udpSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nalo::transport_test {
using nalo::transport::ReceiveBatch;
using nalo::transport::UdpSocket;
namespace {

QUIC_ADDR loopbackAny()
{
    QUIC_ADDR a{};
    a.Ipv4.sin_family = AF_INET;
    a.Ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Waits (bounded) until fd has something to read.
bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

struct Split {
    size_t len;
    int64_t seq;
    uint8_t ecn;
};

// Every datagram of the next receive call, GRO batches split at their stride.
std::vector<Split> receiveOnce(UdpSocket& socket, ReceiveBatch& batch, QUIC_ADDR* from = nullptr)
{
    std::vector<Split> out;
    const int n = socket.receive(batch);
    for (int i = 0; i < n; ++i) {
        const ReceiveBatch::Read& r = batch[size_t(i)];
        if (from) *from = r.from;
        for (size_t off = 0; off < r.len; off += r.segSize) {
            const size_t len = std::min(r.segSize, r.len - off);
            out.push_back({len, readDatagram(r.data + off, len), r.ecn});
        }
    }
    return out;
}

TEST(UdpReceive, OneCallTakesEveryQueuedDatagramWithItsEcnBits)
{
    UdpSocket receiver;
    ASSERT_EQ(receiver.openBound(loopbackAny()), 0);
    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender, 0);
    ASSERT_EQ(connect(sender, &receiver.localAddress().Ip, receiver.localLen()), 0);
    // Not-ECT, ECT(1), ECT(0), CE: the TOS byte's two low bits.
    const uint8_t marks[] = {0, 1, 2, 3, 2};
    for (uint32_t i = 0; i < sizeof(marks); ++i) {
        int tos = marks[i];
        ASSERT_EQ(setsockopt(sender, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)), 0);
        uint8_t datagram[100 + 10 * i];
        fillDatagram(datagram, sizeof(datagram), i);
        ASSERT_EQ(send(sender, datagram, sizeof(datagram), 0), ssize_t(sizeof(datagram)));
    }
    ASSERT_TRUE(readable(receiver.fd()));
    ReceiveBatch batch;
    QUIC_ADDR from{};
    const auto got = receiveOnce(receiver, batch, &from);
    ASSERT_EQ(got.size(), sizeof(marks)) << "every queued datagram in one call";
    for (uint32_t i = 0; i < sizeof(marks); ++i) {
        EXPECT_EQ(got[i].seq, int64_t(i));
        EXPECT_EQ(got[i].len, 100u + 10 * i);
        EXPECT_EQ(got[i].ecn, marks[i]) << "datagram " << i;
    }
    sockaddr_in self{};
    socklen_t selfLen = sizeof(self);
    getsockname(sender, reinterpret_cast<sockaddr*>(&self), &selfLen);
    EXPECT_EQ(from.Ipv4.sin_port, self.sin_port);
    EXPECT_EQ(receiver.receive(batch), -EAGAIN);
    close(sender);
}

TEST(UdpReceive, GsoBurstSplitsBackIntoItsDatagrams)
{
    UdpSocket receiver, sender;
    ASSERT_EQ(receiver.openBound(loopbackAny()), 0);
    ASSERT_EQ(sender.openConnected(receiver.localAddress()), 0);
    const std::vector<size_t> sizes = {1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200, 500};
    const auto burst = makeBatch(sizes, 0);
    ASSERT_EQ(sender.sendSegments(burst.data(), burst.size(), 1200, {}), ssize_t(burst.size()));
    ASSERT_TRUE(readable(receiver.fd()));
    ReceiveBatch batch;
    std::vector<Split> got;
    // One GRO read where the kernel coalesces, ten reads where it does not.
    while (got.size() < sizes.size() && readable(receiver.fd())) {
        const auto more = receiveOnce(receiver, batch);
        got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_EQ(got.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(got[i].len, sizes[i]) << "datagram " << i;
        EXPECT_EQ(got[i].seq, int64_t(i)) << "datagram " << i;
    }
}

} // namespace
} // namespace nalo::transport_test
