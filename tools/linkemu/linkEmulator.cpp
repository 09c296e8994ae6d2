/*
 * Relays UDP datagrams between a client-facing socket and a socket connected to the server, on one
 * background thread. Each datagram read is offered to the shaper of its direction, which either
 * drops it or gives it a delivery time; survivors wait in a queue sorted by that time and are sent
 * once it has passed. The public methods run on other threads and share only the two shapers with
 * the relay, under one mutex. The queues and the client's address are locals of the relay loop and
 * need no lock.
 */
#include "tools/linkemu/linkEmulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <queue>
#include <stdexcept>
#include <vector>

namespace nalo::linkemu {
namespace {

// Larger than any QUIC datagram.
constexpr size_t kMaxDatagram = 65536;
// The kernel must not be the bottleneck: the emulated queue is.
constexpr int kSocketBufferBytes = 8 << 20;
// Upper bound on one wait, so a missed wake-up costs at most this much.
constexpr auto kIdleWait = std::chrono::milliseconds(100);

tools::UniqueFd udpSocket(uint16_t port, in_addr_t address)
{
    // Non-blocking matters: run() reads each socket until a call fails, and a blocking read there
    // would hold up deliveries that fall due.
    tools::UniqueFd fd = bindLoopbackUdp(port, true, address);
    // The forced forms pass the system's cap where the process may do so.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBufferBytes, sizeof kSocketBufferBytes) !=
        0)
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBufferBytes, sizeof kSocketBufferBytes) !=
        0)
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    return fd;
}

struct InFlight {
    Clock::time_point deliverAt;
    uint64_t order; // arrival order breaks ties, so equal times keep order
    std::vector<uint8_t> bytes;
    bool operator>(const InFlight& other) const
    {
        // With std::greater this makes the priority queue a min-heap, so top() is the next
        // datagram due. Two datagrams due at the same instant with order 4 and 5 leave as 4, then
        // 5.
        return deliverAt != other.deliverAt ? deliverAt > other.deliverAt : order > other.order;
    }
};

using InFlightQueue = std::priority_queue<InFlight, std::vector<InFlight>, std::greater<InFlight>>;

} // namespace

LinkEmulator::LinkEmulator(uint16_t serverPort, LinkProfile profile, uint16_t listenPort,
                           in_addr_t listenAddress)
    : up_(profile.up), down_(profile.down), front_(udpSocket(listenPort, listenAddress)),
      back_(udpSocket(0, INADDR_LOOPBACK)), wakeup_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      address_(listenAddress)
{
    if (!connectLoopback(back_.get(), serverPort)) throw std::runtime_error("link emulator: connect failed");
    // Read back from the socket, because a listenPort of 0 lets the kernel choose.
    port_ = boundPort(front_.get());
    // Started last, since run() uses the sockets and shapers at once.
    thread_ = std::thread([this] { run(); });
}

LinkEmulator::~LinkEmulator()
{
    const uint64_t one = 1;
    // Makes the eventfd readable, which ends the ppoll in run() without waiting for its timeout.
    // Datagrams still queued are discarded, not flushed.
    [[maybe_unused]] ssize_t n = ::write(wakeup_.get(), &one, sizeof one);
    thread_.join();
}

LinkStats LinkEmulator::stats() const
{
    // One lock covers both copies, so the two directions are counted at the same moment.
    std::lock_guard<std::mutex> lock(mutex_);
    return LinkStats{up_.stats(), down_.stats()};
}

void LinkEmulator::outage(Duration length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A single reading of the clock gives both directions the same outage window.
    const auto now = Clock::now();
    up_.setOutage(now, length);
    down_.setOutage(now, length);
}

void LinkEmulator::setRate(double rateBitsPerSecond)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    up_.setRate(now, rateBitsPerSecond);
    down_.setRate(now, rateBitsPerSecond);
}

void LinkEmulator::run()
{
    InFlightQueue toServer, toClient;
    uint64_t order = 0;
    sockaddr_in client{};
    bool haveClient = false;
    std::vector<uint8_t> buffer(kMaxDatagram);

    // Runs on the relay thread for each datagram just read into buffer. The lock covers only the
    // shaper's decision; the bytes are copied afterwards because the next read overwrites buffer.
    auto admit = [&](LinkShaper& shaper, InFlightQueue& queue, size_t n) {
        const auto now = Clock::now();
        Decision d;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            d = shaper.offer(now, n);
        }
        if (d.verdict == Verdict::Deliver) {
            queue.push(
                InFlight{d.deliverAt, order++, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
        }
    };
    // Sends everything already due, earliest first, and stops at the first datagram still in the
    // future. A failed send is not retried: the datagram is popped either way, as UDP promises no
    // delivery. Client-bound datagrams are also popped unsent while no client is known.
    auto release = [&](InFlightQueue& queue, bool serverBound) {
        const auto now = Clock::now();
        while (!queue.empty() && queue.top().deliverAt <= now) {
            const std::vector<uint8_t>& bytes = queue.top().bytes;
            if (serverBound) {
                [[maybe_unused]] ssize_t n = ::send(back_.get(), bytes.data(), bytes.size(), 0);
            } else if (haveClient) {
                [[maybe_unused]] ssize_t n = ::sendto(front_.get(), bytes.data(), bytes.size(), 0,
                                                      reinterpret_cast<sockaddr*>(&client), sizeof client);
            }
            queue.pop();
        }
    };

    for (;;) {
        // Sleep until the earliest delivery or the idle limit. If the server queue is due in 3 ms
        // and the client queue in 8 ms, the wait is 3 ms.
        auto wakeAt = Clock::now() + kIdleWait;
        if (!toServer.empty()) wakeAt = std::min(wakeAt, toServer.top().deliverAt);
        if (!toClient.empty()) wakeAt = std::min(wakeAt, toClient.top().deliverAt);
        // An overdue delivery would give a negative wait, which ppoll rejects, so it becomes 0 and
        // the poll returns at once.
        const auto wait = std::max(Duration(0), std::chrono::duration_cast<Duration>(wakeAt - Clock::now()));
        timespec timeout{static_cast<time_t>(wait.count() / 1000000000),
                         static_cast<long>(wait.count() % 1000000000)};
        pollfd fds[3] = {{front_.get(), POLLIN, 0}, {back_.get(), POLLIN, 0}, {wakeup_.get(), POLLIN, 0}};
        // A signal may interrupt the wait; the pass then goes on with revents still zero, so
        // nothing is read but due datagrams are released.
        if (::ppoll(fds, 3, &timeout, nullptr) < 0 && errno != EINTR) return;
        if (fds[2].revents != 0) return;
        if (fds[0].revents & POLLIN) {
            for (;;) {
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n = ::recvfrom(front_.get(), buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
                // Drains the socket until it has nothing more. A length of 0 is a valid empty
                // datagram and is relayed like the others.
                if (n < 0) break;
                // The latest sender becomes the client, also for replies already waiting in
                // toClient, since the address is looked up at send time.
                client = from;
                haveClient = true;
                admit(up_, toServer, static_cast<size_t>(n));
            }
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                const ssize_t n = ::recv(back_.get(), buffer.data(), buffer.size(), 0);
                if (n < 0) break;
                admit(down_, toClient, static_cast<size_t>(n));
            }
        }
        release(toServer, true);
        release(toClient, false);
    }
}

tools::UniqueFd bindLoopbackUdp(uint16_t port, bool nonBlocking, in_addr_t address)
{
    tools::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
    if (!fd.valid()) throw std::runtime_error("udp socket failed");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The address arrives in host order, as INADDR_LOOPBACK is defined, and is converted here.
    local.sin_addr.s_addr = htonl(address);
    local.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        throw std::runtime_error("udp bind to a loopback address failed");
    }
    return fd;
}

bool connectLoopback(int fd, uint16_t port, in_addr_t address)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(address);
    peer.sin_port = htons(port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
}

uint16_t boundPort(int fd)
{
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(bound.sin_port);
}

bool parseRate(const std::string& text, double& bitsPerSecond)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Rejects text with no leading number, negatives and NaN; the negated comparison is what
    // catches NaN, for which every ordering test is false.
    if (end == text.c_str() || !(value >= 0)) return false;
    const std::string unit(end);
    double scale = 0;
    if (unit.empty() || unit == "bit")
        scale = 1;
    else if (unit == "kbit" || unit == "Kbit")
        scale = 1e3;
    else if (unit == "mbit" || unit == "Mbit")
        scale = 1e6;
    else if (unit == "gbit" || unit == "Gbit")
        scale = 1e9;
    else
        return false;
    // "20Mbit" parses as 20 with the rest "Mbit", giving 20 * 1e6 = 20000000. The output is
    // written only on success, so a caller's default survives a failed parse.
    bitsPerSecond = value * scale;
    return true;
}

} // namespace nalo::linkemu
