// The bounded socket helpers under the TCP and HTTP exchanges.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "quicclient/connection/tcp/detail/socketIo.h"
#include "tests/support/fdCount.h"
#include "tests/support/loopbackServer.h"

namespace {

using namespace nalo::testsupport;
using namespace quicclient::client::detail;
using std::chrono::milliseconds;

// kShortWait is for waits that are meant to run out, so those tests take about 100 ms rather than
// three seconds.
constexpr milliseconds kWait{3000};
constexpr milliseconds kShortWait{100};

// Any family other than AF_INET6 is taken as IPv4. The length passed on must be that of the
// matching address type, hence the two separate branches.
Socket connectLoopback(int family, uint16_t port, milliseconds timeout = kWait)
{
    if (family == AF_INET6) {
        sockaddr_in6 address;
        std::memset(&address, 0, sizeof(address));
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        return connectWithTimeout(reinterpret_cast<sockaddr*>(&address), sizeof(address), timeout);
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    // INADDR_LOOPBACK is in host byte order and needs htonl, whereas in6addr_loopback above is
    // already in network order.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return connectWithTimeout(reinterpret_cast<sockaddr*>(&address), sizeof(address), timeout);
}

TEST(SocketIo, SocketClosesOnceAndMoves)
{
    const int before = openFdCount();
    {
        Socket first(::socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_TRUE(first.valid());
        const int fd = first.fd();
        Socket second(std::move(first));
        // A moved-from Socket must give up its descriptor. Otherwise two destructors would close
        // the same number, which may belong to another file by then.
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.fd(), fd);
        Socket third;
        EXPECT_FALSE(third.valid());
        third = std::move(second);
        EXPECT_EQ(third.fd(), fd);
        // Three Socket objects exist here but they hold one descriptor between them, so the count
        // is up by exactly one.
        EXPECT_EQ(openFdCount(), before + 1);
    }
    EXPECT_EQ(openFdCount(), before);
}

TEST(SocketIo, ExchangesOverIpv4AndIpv6)
{
    for (int family : {AF_INET, AF_INET6}) {
        // Declared before the server so that it outlives the handler that fills it, and compared
        // only after join(), when the handler is done.
        std::string seen;
        LoopbackServer server(
            [&](int fd) {
                seen = readExactly(fd, 5);
                sendRaw(fd, "world!");
            },
            1, family);
        if (!server.listening()) {
            ASSERT_EQ(family, AF_INET6) << "IPv4 loopback must work";
            continue; // no IPv6 loopback on this machine
        }
        Socket sock = connectLoopback(family, server.port());
        ASSERT_TRUE(sock.valid()) << family;
        EXPECT_TRUE(sendAll(sock.fd(), "hello", 5, kWait));
        char answer[6];
        EXPECT_TRUE(recvExact(sock.fd(), answer, sizeof(answer), kWait));
        EXPECT_EQ(std::string(answer, 6), "world!");
        // The handler returns after its six bytes, so nothing is left to read. Zero means the peer
        // closed, as distinct from -1 for an error or a timeout.
        EXPECT_EQ(recvSome(sock.fd(), answer, sizeof(answer), kWait), 0); // orderly close
        server.join();
        EXPECT_EQ(seen, "hello");
    }
}

TEST(SocketIo, RefusedConnectGivesInvalidSocket)
{
    RefusingPort refusing;
    // Counted after the helper has opened whatever it needs, so that a difference at the end can
    // only come from the failed connects.
    const int before = openFdCount();
    EXPECT_FALSE(connectLoopback(AF_INET, refusing.port()).valid());
    EXPECT_FALSE(connectWithTimeout(nullptr, 0, kWait).valid());
    EXPECT_EQ(openFdCount(), before);
}

TEST(SocketIo, UnansweredConnectTimesOut)
{
    FullListener full;
    ASSERT_TRUE(full.ready());
    const int before = openFdCount();
    EXPECT_FALSE(connectLoopback(AF_INET, full.port(), kShortWait).valid());
    EXPECT_EQ(openFdCount(), before);
}

TEST(SocketIo, ReceiveWaitsAreBounded)
{
    LoopbackServer server([](int fd) {
        sendRaw(fd, "ab");
        readUntilClose(fd); // then silent until the client leaves
    });
    Socket sock = connectLoopback(AF_INET, server.port());
    ASSERT_TRUE(sock.valid());
    char buffer[4];
    // The two bytes that did arrive are consumed and left in the buffer despite the failure, which
    // is why the recvSome below finds nothing and gives -1.
    EXPECT_FALSE(recvExact(sock.fd(), buffer, 4, kShortWait)); // two bytes come, two never do
    EXPECT_EQ(std::string(buffer, 2), "ab");
    EXPECT_EQ(recvSome(sock.fd(), buffer, 4, kShortWait), -1);
    // The handler reads until the client closes, so closing must come before join(), or the two
    // would wait for each other.
    sock.reset();
    server.join();
}

TEST(SocketIo, NoWaitPassesTheExchangeDeadline)
{
    // A peer that sends a byte every 50 ms never trips a 3 s wait timeout,
    // yet the reads end at the 300 ms deadline of the exchange.
    LoopbackServer server([](int fd) {
        // A hundred bytes at 50 ms apart last about 5 s, longer than both the deadline and the
        // wait, and fall short of the 1000 asked for. The read can therefore end only by running
        // out of time.
        for (int i = 0; i < 100; ++i) {
            if (!sendRaw(fd, "x")) return;
            pauseBetweenSegments(fd);
        }
    });
    // The 300 ms start counting here, so the connects below use up part of them.
    const IoBounds bounds = IoBounds::startingNow(kWait, milliseconds(300));
    Socket sock = connectWithTimeout(nullptr, 0, bounds); // refused at once, deadline or not
    EXPECT_FALSE(sock.valid());
    sock = connectLoopback(AF_INET, server.port());
    ASSERT_TRUE(sock.valid());
    const auto start = std::chrono::steady_clock::now();
    char buffer[1000];
    EXPECT_FALSE(recvExact(sock.fd(), buffer, sizeof(buffer), bounds));
    // Read straight after the failed receive, before another call can change errno. ETIMEDOUT
    // tells the deadline apart from a closed connection.
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_TRUE(bounds.deadlinePassed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWait) << "a wait outlived the deadline";
    EXPECT_FALSE(IoBounds::stallOnly(kWait).deadlinePassed());
    // "No bound" written as the largest duration stays far off, without overflow.
    const IoBounds unbounded = IoBounds::startingNow(milliseconds::max(), milliseconds::max());
    // An overflowing sum would wrap into the past and fail this check and the next one. A year
    // ahead counts as far off.
    EXPECT_GT(unbounded.waitEnd(), std::chrono::steady_clock::now() + std::chrono::hours(24 * 365));
    EXPECT_FALSE(unbounded.deadlinePassed());
    sock.reset();
    server.join();
}

TEST(SocketIo, ShortAnswerAndBadArgumentsFail)
{
    LoopbackServer server([](int fd) { sendRaw(fd, "abc"); });
    Socket sock = connectLoopback(AF_INET, server.port());
    ASSERT_TRUE(sock.valid());
    char buffer[8];
    // Five of the eight bytes never come, and the close must end the read as a failure, not as a
    // short success.
    EXPECT_FALSE(recvExact(sock.fd(), buffer, sizeof(buffer), kWait)); // closed after 3 bytes
    server.join();
    EXPECT_FALSE(sendAll(-1, "x", 1, kWait));
    EXPECT_EQ(recvSome(-1, buffer, 1, kWait), -1);
    EXPECT_FALSE(recvExact(-1, buffer, 1, kWait));
}

TEST(SocketIo, SendToAResetPeerFailsWithoutSigpipe)
{
    // The default action of SIGPIPE ends the process, so a send that raised it would kill the test
    // run here. An ignored signal would hide that.
    auto previous = std::signal(SIGPIPE, SIG_DFL);
    // The reset waits for the client's first byte: a reset that beat the
    // connect's completion check would fail the connect instead.
    LoopbackServer server([](int fd) {
        readExactly(fd, 1);
        resetConnection(fd);
    });
    Socket sock = connectLoopback(AF_INET, server.port());
    ASSERT_TRUE(sock.valid());
    ASSERT_TRUE(sendAll(sock.fd(), "x", 1, kWait));
    // Once the handler has finished, the reset has been issued and the large send cannot slip in
    // ahead of it.
    server.join();
    const std::vector<char> big(4 * 1024 * 1024, 'x');
    EXPECT_FALSE(sendAll(sock.fd(), big.data(), big.size(), kWait));
    // On Linux the first send after a reset usually reports the reset itself, and a later one gets
    // EPIPE, the case that raises SIGPIPE, so a second send is needed.
    EXPECT_FALSE(sendAll(sock.fd(), big.data(), 1, kWait));
    std::signal(SIGPIPE, previous);
}

TEST(SocketIo, SendToAPeerThatNeverReadsTimesOut)
{
    // The far end is held open but never read, so the near end's buffers fill up.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Socket near(pair[0]);
    // Must stay open during the send: closing it would also make sendAll fail, but for a broken
    // pipe and not for the timeout tested here.
    Socket far(pair[1]);
    // Far more than the socket buffers hold, so the send makes some progress, then stalls until
    // kShortWait is up.
    const std::vector<char> big(64 * 1024 * 1024, 'x');
    EXPECT_FALSE(sendAll(near.fd(), big.data(), big.size(), kShortWait));
}

} // namespace
