/*
 * Runs echo servers over plain kernel TCP and UDP sockets, and the clients that measure bit rates
 * against them. On the server side each listener and the UDP socket gets a thread, and each
 * accepted TCP connection another; all of them poll with a timeout so that one shared stop flag
 * can end them. The TCP client writes on a second thread while it counts what comes back, and the
 * UDP client leaves sending and counting to blastAndCount. The servers must be started before a
 * client measures.
 */
#include "bench/link/echoPeers.h"

#include "bench/link/linkBenchShared.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

namespace nalo::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kTcpChunk = 64 * 1024;
// How often a blocked accept or receive looks at the stop flag.
constexpr int kStopPollMs = 200;

// The address must be a numeric IPv4 one, since inet_pton resolves no host names.
sockaddr_in addressOf(const std::string& address, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// Fails when the kernel does not offer the controller named by cc.
bool setCongestionControl(int fd, const std::string& cc)
{
    return ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc.c_str(), static_cast<socklen_t>(cc.size())) == 0;
}

// Owns the connection's socket, which closes on any return. Bytes go back in the order they came,
// and nothing more is read until the current chunk is sent.
void echoConnection(tools::UniqueFd fd, const std::atomic<bool>& stopping)
{
    std::vector<char> buffer(kTcpChunk);
    // A client that vanished with its namespace never closes: the stop flag
    // ends the echo then. A send blocked on such a peer is bounded too.
    const timeval sendLimit{kStopPollMs / 1000, (kStopPollMs % 1000) * 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    while (!stopping) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, kStopPollMs) <= 0) continue;
        const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        // Zero is the peer's orderly close, a negative value an error; both end the echo.
        if (n <= 0) return;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w =
                ::send(fd.get(), buffer.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
            // With SO_SNDTIMEO set, EAGAIN means the limit passed with nothing sent. A slow reader
            // is retried until the stop flag is set.
            if (w < 0 && errno == EAGAIN && !stopping) continue;
            if (w <= 0) return;
            done += w;
        }
    }
}

} // namespace

// Returns false at the first socket that cannot be set up. Listeners started before it keep
// running until the destructor.
bool EchoServers::start(const std::string& address, const std::vector<Listener>& tcp, uint16_t udpPort,
                        std::string* error)
{
    for (const Listener& l : tcp) {
        tools::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in a = addressOf(address, l.port);
        if (!fd.valid() || !setCongestionControl(fd.get(), l.congestionControl) ||
            ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd.get(), 16) != 0) {
            *error = "TCP echo (" + l.congestionControl + ") on port " + std::to_string(l.port) + ": " +
                     std::strerror(errno);
            return false;
        }
        // The thread gets the bare descriptor because ownership moves into sockets_, where growth
        // of the vector may move the wrapper but leaves the number valid.
        const int raw = fd.get();
        sockets_.push_back(std::move(fd));
        threads_.emplace_back(&EchoServers::acceptLoop, this, raw, l.congestionControl);
    }
    tools::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = addressOf(address, udpPort);
    if (!udp.valid() || ::bind(udp.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        *error = "UDP echo on port " + std::to_string(udpPort) + ": " + std::strerror(errno);
        return false;
    }
    const int raw = udp.get();
    sockets_.push_back(std::move(udp));
    threads_.emplace_back(&EchoServers::udpLoop, this, raw);
    return true;
}

// The flag must be set before the joins or they would never return. The sockets are members, so
// they close only after this body, when no thread uses them any more.
EchoServers::~EchoServers()
{
    stopping_ = true;
    for (std::thread& t : threads_) t.join();
}

void EchoServers::acceptLoop(int listenFd, std::string congestionControl)
{
    // Threads of finished connections also stay here until the stop, as each must be joined before
    // the vector is destroyed.
    std::vector<std::thread> connections;
    while (!stopping_) {
        pollfd p{listenFd, POLLIN, 0};
        if (::poll(&p, 1, kStopPollMs) <= 0) continue;
        tools::UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd.valid()) continue;
        // Set again on the accepted socket: the echo's direction is the one
        // this end sends.
        setCongestionControl(fd.get(), congestionControl);
        connections.emplace_back(echoConnection, std::move(fd), std::cref(stopping_));
    }
    for (std::thread& t : connections) t.join();
}

void EchoServers::udpLoop(int fd)
{
    char buffer[2048];
    while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kStopPollMs) <= 0) continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // Replies to the datagram's own sender, so one unconnected socket serves several clients.
        // Empty datagrams get no reply.
        if (n > 0)
            ::sendto(fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
}

double tcpEchoBitsPerSecond(const std::string& address, uint16_t port, const std::string& cc, double seconds,
                            std::string* error)
{
    tools::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = addressOf(address, port);
    if (!fd.valid() || !setCongestionControl(fd.get(), cc)) {
        *error = "TCP " + cc + ": " + std::strerror(errno);
        return -1;
    }
    // Taken before connect, so the handshake counts as part of the measured time.
    const auto start = Clock::now();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        *error = "TCP " + cc + " connect: " + std::strerror(errno);
        return -1;
    }
    const auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Needs its own thread: if one thread sent without reading, the echo would fill the buffers
    // both ways and each end would block in send.
    std::thread writer([&fd] {
        const std::vector<char> chunk(kTcpChunk, 'v');
        while (::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {}
    });
    uint64_t echoed = 0;
    std::vector<char> buffer(kTcpChunk);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        echoed += static_cast<uint64_t>(n);
    }
    // Ends the writer's blocked send; the server sees the close and ends its echo.
    ::shutdown(fd.get(), SHUT_RDWR);
    // Must precede the return, because the writer uses fd by reference.
    writer.join();
    // Divides by the requested time, not the elapsed one: 12,500,000 bytes echoed with seconds at
    // 10 give 10 Mbit/s.
    return static_cast<double>(echoed) * 8 / seconds;
}

double udpEchoBitsPerSecond(const std::string& address, uint16_t port, double rateBitsPerSecond,
                            double seconds)
{
    tools::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = addressOf(address, port);
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return -1;
    // The connected socket both sends and receives, hence the same descriptor twice.
    return blastAndCount(fd.get(), fd.get(), rateBitsPerSecond, seconds).bitsPerSecond();
}

} // namespace nalo::bench
