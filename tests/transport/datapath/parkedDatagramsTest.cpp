// Datagrams that meet a full socket buffer are parked, not dropped: while
// any are parked, later ones of any size queue behind them, and once the
// socket reports room (EPOLLOUT/POLLOUT) every one arrives, whole and in the
// order written. Loopback UDP never fills (the kernel frees a datagram's
// send memory as it hands it over), so the sender here is one end of a Unix
// datagram pair, whose bounded peer queue fills and drains for real.
#include "udp/parkedDatagrams.h"
#include "tests/transport/datapath/datagramProbe.h"
#include "udp/udpSocket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nalo::transport_test {
using nalo::transport::ParkedDatagrams;
using nalo::transport::UdpSocket;
using Batching = UdpSocket::Batching;
namespace {

// The writes the test cycles through: batches with a short last datagram
// and single datagrams of other sizes, so a size change meets the parked ones.
const std::vector<std::vector<size_t>> kPattern = {
    {1200, 1200, 1200, 1200, 1200, 300}, {77}, {1200}, {900, 900, 900}, {45}, {1452, 1452}};

class ParkedSends : public ::testing::TestWithParam<Batching> {
protected:
    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
        ASSERT_EQ(sender_.adoptConnected(sv[0]), 0);
        reader_ = sv[1];
        if (GetParam() == Batching::Single) sender_.turnOff(Batching::Mmsg);
        ASSERT_EQ(sender_.batching(), GetParam());
    }
    void TearDown() override
    {
        if (reader_ >= 0) close(reader_);
    }
    // Writes the pattern's next entry; returns what send answered.
    int writeNext()
    {
        const auto& sizes = kPattern[step_++ % kPattern.size()];
        const auto batch = makeBatch(sizes, uint32_t(written_.size()));
        written_.insert(written_.end(), sizes.begin(), sizes.end());
        return parked_.send(sender_, batch.data(), batch.size(), sizes.front(), {});
    }
    void readAvailable()
    {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            const ssize_t n = recv(reader_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0) return;
            received_.emplace_back(size_t(n), readDatagram(buf.data(), size_t(n)));
        }
    }

    UdpSocket sender_;
    int reader_ = -1;
    ParkedDatagrams parked_;
    size_t step_ = 0;
    std::vector<size_t> written_;
    std::vector<std::pair<size_t, int64_t>> received_;
};

TEST_P(ParkedSends, EveryDatagramArrivesInOrderAfterTheSocketDrains)
{
    // Fill the peer's queue until the socket refuses and something parks.
    for (int i = 0; i < 10'000 && parked_.empty(); ++i) {
        const int rv = writeNext();
        ASSERT_TRUE(rv == 0 || rv == -EAGAIN) << strerror(-rv);
    }
    ASSERT_FALSE(parked_.empty()) << "the socket never filled";
    // Everything written now, of every size, queues behind the parked ones.
    for (size_t i = 0; i < 2 * kPattern.size(); ++i) EXPECT_EQ(writeNext(), -EAGAIN);

    // Drain: the reader takes what arrived, the socket reports room, the
    // parked datagrams go out; until none is left.
    for (int round = 0; round < 10'000 && !parked_.empty(); ++round) {
        readAvailable();
        pollfd p{sender_.fd(), POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "no room reported after the reader drained";
        const int rv = parked_.flush(sender_);
        ASSERT_TRUE(rv == 0 || rv == -EAGAIN) << strerror(-rv);
    }
    ASSERT_TRUE(parked_.empty());
    readAvailable();

    EXPECT_EQ(parked_.overflowDrops(), 0u);
    EXPECT_EQ(parked_.bytes(), 0u);
    ASSERT_EQ(received_.size(), written_.size());
    for (size_t i = 0; i < written_.size(); ++i) {
        ASSERT_EQ(received_[i].first, written_[i]) << "datagram " << i;
        ASSERT_EQ(received_[i].second, int64_t(i)) << "datagram " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, ParkedSends, ::testing::Values(Batching::Mmsg, Batching::Single),
                         [](const ::testing::TestParamInfo<Batching>& info) {
                             return std::string(info.param == Batching::Mmsg ? "Sendmmsg" : "SingleSends");
                         });

} // namespace
} // namespace nalo::transport_test
