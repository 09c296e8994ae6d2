/*
 * Passes UDP datagrams between one client and a server on loopback while losing, delaying,
 * doubling and rate-limiting them as the profile asks. Clients send to the front socket and the
 * back socket talks to the server; one thread polls both and owns all packet state, so only the
 * counters are shared. Each datagram is first given its fate by the random draws, then sent
 * directly or, with a rate limit, put in a bounded queue that is emptied as the link becomes free.
 * The destructor wakes the thread through an eventfd and joins it.
 */
#include "tests/transport/support/lossyRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace nalo::transport_test {
namespace {

// Larger than any QUIC datagram (the transport caps packets near 1500).
constexpr size_t kMaxDatagram = 65536;
// A held-back datagram goes out after this long even if nothing follows it,
// so reordering never turns into loss at the end of a flight.
constexpr std::chrono::milliseconds kMaxHold{10};
// Poll period while idle; only bounds how fast the destructor is noticed
// when the eventfd write is missed (it is not).
constexpr int kIdlePollMs = 100;

using Clock = std::chrono::steady_clock;

// The port is left at zero, so the kernel picks a free one. The socket must be non-blocking: the
// receive loops in run() read until a call fails, and a blocking socket would hang there.
UniqueFd udpSocket()
{
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) throw std::runtime_error("relay: socket failed");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        throw std::runtime_error("relay: bind failed");
    }
    return fd;
}

// State of one direction of travel, used by the relay thread alone. At most one datagram is held
// back for reordering at a time.
struct Direction {
    std::mt19937 rng;
    std::optional<std::vector<uint8_t>> held;
    Clock::time_point heldSince;
    // Rate-limited directions: what waits for the link, and when it is free.
    std::deque<std::vector<uint8_t>> queued;
    // Sum of the sizes in `queued`; it has to change with every push and pop, because the queue
    // limit is tested against it.
    size_t queuedBytes = 0;
    Clock::time_point linkFreeAt;
};

} // namespace

// The thread starts last, when both sockets are ready and the port is known. If a step before that
// throws, there is no thread to join.
LossyRelay::LossyRelay(uint16_t serverPort, LossProfile profile)
    : profile_(profile), front_(udpSocket()), back_(udpSocket()),
      wakeup_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(serverPort);
    // Connecting a UDP socket sends nothing. It fixes the destination, so plain send() works, and
    // lets in only datagrams that come from the server's address.
    if (::connect(back_.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        throw std::runtime_error("relay: connect failed");
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(front_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    thread_ = std::thread([this] { run(); });
}

// The thread must have ended before the sockets and counters it uses go away. Datagrams still held
// or queued are dropped with it.
LossyRelay::~LossyRelay()
{
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeup_.get(), &one, sizeof one);
    thread_.join();
}

RelayStats LossyRelay::stats() const
{
    // Four separate loads, not one snapshot: while traffic flows, the numbers may belong to
    // slightly different moments.
    return RelayStats{forwarded_.load(), dropped_.load(), reordered_.load(), duplicated_.load()};
}

void LossyRelay::run()
{
    Direction up{std::mt19937(profile_.seed), std::nullopt, {}, {}, 0, {}};
    // Each direction draws from its own generator, so its sequence of draws does not depend on how
    // packets of the two directions interleave.
    Direction down{std::mt19937(profile_.seed ^ 0x9e3779b9u), std::nullopt, {}, {}, 0, {}};
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    sockaddr_in client{};
    bool haveClient = false;

    auto transmit = [&](bool toServer, const std::vector<uint8_t>& packet) {
        if (toServer) {
            [[maybe_unused]] ssize_t n = ::send(back_.get(), packet.data(), packet.size(), 0);
        } else if (haveClient) {
            [[maybe_unused]] ssize_t n = ::sendto(front_.get(), packet.data(), packet.size(), 0,
                                                  reinterpret_cast<sockaddr*>(&client), sizeof client);
        }
        forwarded_.fetch_add(1);
    };
    const bool limited = profile_.bytesPerSecond > 0;
    auto emit = [&](Direction& dir, bool toServer, const std::vector<uint8_t>& packet) {
        if (!limited) {
            transmit(toServer, packet);
        } else if (dir.queuedBytes + packet.size() > profile_.linkQueueBytes) {
            dropped_.fetch_add(1); // the link's queue is full
        } else {
            dir.queuedBytes += packet.size();
            dir.queued.push_back(packet);
        }
    };
    // Sends what the link has time for now; one datagram occupies it for
    // its size divided by the rate.
    auto pump = [&](Direction& dir, bool toServer) {
        const Clock::time_point now = Clock::now();
        while (!dir.queued.empty() && dir.linkFreeAt <= now) {
            const std::vector<uint8_t>& packet = dir.queued.front();
            transmit(toServer, packet);
            const auto busy =
                std::chrono::nanoseconds(packet.size() * 1000000000ull / profile_.bytesPerSecond);
            // Counting from now means that idle time is not saved up for a later burst. At 1000000
            // bytes per second a datagram of 1250 bytes keeps the link busy for 1.25 ms.
            dir.linkFreeAt = std::max(dir.linkFreeAt, now) + busy;
            // Must come before pop_front, which destroys the datagram that `packet` refers to.
            dir.queuedBytes -= packet.size();
            dir.queued.pop_front();
        }
    };
    // Milliseconds until a queued datagram may go (rounded up), or -1.
    auto untilLinkFree = [&](const Direction& dir) {
        if (dir.queued.empty()) return -1L;
        // Rounding down would make poll return too early and spin with a zero timeout: 1.25 ms
        // left becomes 2, and a time already past becomes 0.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(dir.linkFreeAt - Clock::now());
        return std::max(0L, static_cast<long>(wait.count()));
    };
    auto relay = [&](Direction& dir, bool toServer, std::vector<uint8_t> packet) {
        if (chance(dir.rng) < profile_.lossRate) {
            dropped_.fetch_add(1);
            return;
        }
        // Nothing new is held while a datagram is waiting, and the second draw is then skipped
        // too.
        if (!dir.held && chance(dir.rng) < profile_.reorderRate) {
            reordered_.fetch_add(1);
            dir.held = std::move(packet);
            dir.heldSince = Clock::now();
            return;
        }
        emit(dir, toServer, packet);
        if (chance(dir.rng) < profile_.duplicateRate) {
            duplicated_.fetch_add(1);
            emit(dir, toServer, packet);
        }
        // The held datagram goes out after its successor, which is the reordering: A held, then B
        // arrives, gives B, A. If B is lost, A stays held until another follows or its time is up.
        if (dir.held) {
            emit(dir, toServer, *dir.held);
            dir.held.reset();
        }
    };
    auto releaseStale = [&](Direction& dir, bool toServer) {
        if (dir.held && Clock::now() - dir.heldSince >= kMaxHold) {
            emit(dir, toServer, *dir.held);
            dir.held.reset();
        }
    };

    std::vector<uint8_t> buffer(kMaxDatagram);
    for (;;) {
        pollfd fds[3] = {{front_.get(), POLLIN, 0}, {back_.get(), POLLIN, 0}, {wakeup_.get(), POLLIN, 0}};
        // Take the shortest wait that applies: a held datagram needs a look within 10 ms, a queued
        // one as soon as the link is free.
        long timeout = (up.held || down.held) ? static_cast<long>(kMaxHold.count()) : kIdlePollMs;
        for (const Direction* dir : {&up, &down}) {
            const long wait = untilLinkFree(*dir);
            if (wait >= 0) timeout = std::min(timeout, wait);
        }
        if (::poll(fds, 3, static_cast<int>(timeout)) < 0 && errno != EINTR) return;
        // The eventfd is never read, so it stays readable and the stop request cannot be missed.
        if (fds[2].revents != 0) return;
        if (fds[0].revents & POLLIN) {
            for (;;) {
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                ssize_t n = ::recvfrom(front_.get(), buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n < 0) break;
                // Answers go to whichever address sent last, so the relay serves one client at a
                // time but follows it if its port changes.
                client = from;
                haveClient = true;
                relay(up, true, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
            }
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                ssize_t n = ::recv(back_.get(), buffer.data(), buffer.size(), 0);
                if (n < 0) break;
                relay(down, false, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
            }
        }
        releaseStale(up, true);
        releaseStale(down, false);
        // Runs after the releases so that a datagram just let go can leave in the same round.
        // Without a rate limit the queues are empty and this does nothing.
        pump(up, true);
        pump(down, false);
    }
}

} // namespace nalo::transport_test
