// The relay on loopback between a UDP echo server and a client socket:
// datagrams pass both ways, in order, delayed; drops are counted where the
// shaper decided them.
#include "tools/linkemu/linkEmulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace nalo::linkemu {
namespace {

using std::chrono::milliseconds;

// Echoes every datagram to its sender until the socket has been quiet for
// the given time.
class UdpEcho {
public:
    UdpEcho() : fd_(bindLoopbackUdp(0, false)), port_(boundPort(fd_.get()))
    {
        thread_ = std::thread([this] {
            char buffer[2048];
            while (!stop_) {
                pollfd p{fd_.get(), POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(fd_.get(), buffer, sizeof buffer, 0,
                                             reinterpret_cast<sockaddr*>(&from), &length);
                if (n > 0) ::sendto(fd_.get(), buffer, n, 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        });
    }
    ~UdpEcho()
    {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    tools::UniqueFd fd_;
    uint16_t port_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The tests count every datagram the relay is offered, and whoever writes to
// its port counts. Other processes on this machine send to 127.0.0.1 (a
// QUIC client still retransmitting to a port that has since been freed and
// reused, for one), so each test process relays on an address of 127/8 made
// from its own process id instead.
in_addr_t processOwnLoopbackAddress()
{
    const auto pid = static_cast<uint32_t>(::getpid());
    // 127.64.0.1 to 127.127.255.254: clear of 127.0.0.x, which tests of
    // client moves use, and never a .0 or .255 host byte.
    const uint32_t host = 1 + pid % 254;
    const uint32_t middle = (pid / 254) % (64 * 256);
    return (127u << 24) | ((64u << 16) + (middle << 8)) | host;
}

// A link emulator towards the echo server, on this process's own address.
LinkEmulator linkTo(const UdpEcho& echo, const LinkProfile& profile)
{
    return LinkEmulator(echo.port(), profile, 0, processOwnLoopbackAddress());
}

// Sends `count` numbered datagrams through the link, then reads the echoes
// until none has come for a while; returns their numbers in arrival order.
std::vector<uint32_t> roundTrip(const LinkEmulator& link, uint32_t count, size_t bytes, milliseconds quiet)
{
    tools::UniqueFd client = bindLoopbackUdp(0, false);
    EXPECT_TRUE(connectLoopback(client.get(), link.port(), link.address()));
    std::vector<char> datagram(bytes, 'x');
    for (uint32_t i = 0; i < count; ++i) {
        std::memcpy(datagram.data(), &i, sizeof i);
        EXPECT_EQ(::send(client.get(), datagram.data(), bytes, 0), ssize_t(bytes));
    }
    std::vector<uint32_t> seen;
    for (;;) {
        pollfd p{client.get(), POLLIN, 0};
        if (::poll(&p, 1, int(quiet.count())) <= 0) break;
        const ssize_t n = ::recv(client.get(), datagram.data(), datagram.size(), 0);
        if (n >= ssize_t(sizeof(uint32_t))) {
            uint32_t number = 0;
            std::memcpy(&number, datagram.data(), sizeof number);
            seen.push_back(number);
        }
    }
    return seen;
}

TEST(LinkEmulatorTest, DatagramsComeBackInOrderAfterTheRoundTripDelay)
{
    UdpEcho echo;
    LinkProfile profile;
    profile.up.delay = profile.down.delay = milliseconds(20);
    LinkEmulator link = linkTo(echo, profile);
    const auto start = Clock::now();
    const std::vector<uint32_t> seen = roundTrip(link, 50, 200, milliseconds(500));
    ASSERT_EQ(seen.size(), 50u);
    for (uint32_t i = 0; i < 50; ++i) {
        EXPECT_EQ(seen[i], i);
    }
    EXPECT_GE(Clock::now() - start, milliseconds(40)); // never faster than the delay
    EXPECT_EQ(link.stats().up.delivered, 50u);
    EXPECT_EQ(link.stats().down.delivered, 50u);
}

TEST(LinkEmulatorTest, LossAndQueueDropsMatchTheShapersCounts)
{
    UdpEcho echo;
    LinkProfile profile;
    profile.up.lossRate = 0.2;
    profile.up.seed = 9;
    profile.down.rateBitsPerSecond = 1e6; // 125 bytes per millisecond
    profile.down.queueBytes = 10 * 500;   // 10 datagrams
    LinkEmulator link = linkTo(echo, profile);
    // Few and small enough for the default socket buffers of echo and client.
    const std::vector<uint32_t> seen = roundTrip(link, 80, 500, milliseconds(500));
    const LinkStats stats = link.stats();
    EXPECT_EQ(stats.up.offered, 80u);
    EXPECT_GT(stats.up.lostRandom, 4u);
    EXPECT_EQ(stats.down.offered, stats.up.delivered);
    EXPECT_GT(stats.down.queueDrops, 0u); // the echoes arrive faster than 1 Mbit/s drains
    EXPECT_EQ(seen.size(), stats.down.delivered);
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_LT(seen[i - 1], seen[i]);
    }
}

TEST(LinkEmulatorTest, NothingPassesDuringAnOutage)
{
    UdpEcho echo;
    LinkEmulator link = linkTo(echo, LinkProfile{});
    link.outage(std::chrono::seconds(30));
    EXPECT_TRUE(roundTrip(link, 10, 100, milliseconds(200)).empty());
    EXPECT_EQ(link.stats().up.outageDrops, 10u);
}

} // namespace
} // namespace nalo::linkemu
