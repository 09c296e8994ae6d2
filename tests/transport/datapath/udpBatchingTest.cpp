// A batch of datagrams leaves in one call (UDP GSO), and when the kernel
// refuses GSO or has no sendmmsg the same batch still arrives whole, in
// order, datagram by datagram, through the next way down.
#include "tests/transport/datapath/datagramProbe.h"
#include "udp/udpSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>

namespace nalo::transport_test {
using nalo::transport::UdpSocket;
using Batching = UdpSocket::Batching;
namespace {

// A plain blocking UDP socket on loopback without GRO: every datagram the
// sender's batch held is one receive here.
class Receiver {
public:
    Receiver()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        timeval timeout{5, 0}; // bounds every wait
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        socklen_t len = sizeof(address_);
        getsockname(fd_, &address_.Ip, &len);
    }
    ~Receiver() { close(fd_); }
    const QUIC_ADDR& address() const { return address_; }
    // Sizes and sequence numbers of the next count datagrams (-1: damaged).
    std::vector<std::pair<size_t, int64_t>> receive(size_t count)
    {
        std::vector<std::pair<size_t, int64_t>> got;
        std::vector<uint8_t> buf(65536);
        for (size_t i = 0; i < count; ++i) {
            const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
            if (n < 0) break;
            got.emplace_back(size_t(n), readDatagram(buf.data(), size_t(n)));
        }
        return got;
    }

private:
    int fd_ = -1;
    QUIC_ADDR address_{};
};

struct FallbackCase {
    const char* name;
    bool kernelRefusesGso; // SO_NO_CHECK: the kernel answers a GSO send with EINVAL
    bool noSendmmsg;       // as a kernel without sendmmsg
    Batching expected;     // the way the socket uses once it has sent
};

// Names the case in test output (and keeps CTest names stable).
void PrintTo(const FallbackCase& c, std::ostream* os)
{
    *os << c.name;
}

class UdpBatching : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(UdpBatching, EveryDatagramArrivesWholeAndInOrder)
{
    const FallbackCase& c = GetParam();
    Receiver receiver;
    UdpSocket sender;
    ASSERT_EQ(sender.openConnected(receiver.address()), 0);
    ASSERT_EQ(sender.batching(), Batching::Gso) << "this kernel takes UDP_SEGMENT";
    if (c.kernelRefusesGso) {
        int one = 1;
        ASSERT_EQ(setsockopt(sender.fd(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof(one)), 0);
    }
    if (c.noSendmmsg) sender.turnOff(Batching::Mmsg);

    // Two batches: the one that meets the refusal and one sent after it.
    const std::vector<size_t> sizes = {1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200, 517};
    for (uint32_t round = 0; round < 2; ++round) {
        const uint32_t first = round * uint32_t(sizes.size());
        const auto batch = makeBatch(sizes, first);
        EXPECT_EQ(sender.sendSegments(batch.data(), batch.size(), 1200, {}), ssize_t(batch.size()));
        const auto got = receiver.receive(sizes.size());
        ASSERT_EQ(got.size(), sizes.size()) << "round " << round;
        for (size_t i = 0; i < sizes.size(); ++i) {
            EXPECT_EQ(got[i].first, sizes[i]) << "round " << round << " datagram " << i;
            EXPECT_EQ(got[i].second, int64_t(first + i)) << "round " << round << " datagram " << i;
        }
    }
    EXPECT_EQ(sender.batching(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fallbacks, UdpBatching,
    ::testing::Values(FallbackCase{"Gso", false, false, Batching::Gso},
                      FallbackCase{"KernelRefusesGso", true, false, Batching::Mmsg},
                      FallbackCase{"NoSendmmsg", false, true, Batching::Gso},
                      FallbackCase{"KernelRefusesGsoNoSendmmsg", true, true, Batching::Single}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace nalo::transport_test
