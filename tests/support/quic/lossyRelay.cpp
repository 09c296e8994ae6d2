/*
 * Passes UDP datagrams between a client and a server on one background thread, losing, delaying
 * and doubling some of them. The thread polls the client socket, the server socket and an eventfd;
 * each datagram read runs through the random decisions for its direction and is sent out on the
 * other socket. Replies go to the address the client last sent from. Other threads steer the loop
 * through atomics and a write to the eventfd, and only the recorded first flight needs a mutex.
 */
#include "tests/support/quic/lossyRelay.h"

#include "tools/linkemu/linkEmulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace nalo::testsupport {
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

// Random state and the at most one held-back datagram of one direction. Both instances live inside
// run(), so they need no locking.
struct Direction {
    std::mt19937 rng;
    std::optional<std::vector<uint8_t>> held;
    Clock::time_point heldSince;
};

} // namespace

LossyRelay::LossyRelay(uint16_t serverPort, LossProfile profile)
    : profile_(profile), front_(linkemu::bindLoopbackUdp()), back_(linkemu::bindLoopbackUdp()),
      wakeup_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    // A connected socket needs no address on send, and the kernel discards datagrams that come
    // from other senders.
    if (!linkemu::connectLoopback(back_.get(), serverPort)) throw std::runtime_error("relay: connect failed");
    serverPort_ = serverPort;
    port_ = linkemu::boundPort(front_.get());
    // Started last, because run() uses the sockets and serverPort_ from its first pass on.
    thread_ = std::thread([this] { run(); });
}

LossyRelay::~LossyRelay()
{
    // The flag must be set before the write: the loop looks at it right after the wakeup. The join
    // then keeps the members alive until the thread has stopped using them.
    stopping_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeup_.get(), &one, sizeof one);
    thread_.join();
}

RelayStats LossyRelay::stats() const
{
    // The counters are loaded one after another, so while traffic flows they need not describe a
    // single instant.
    return RelayStats{forwarded_.load(),  dropped_.load(), reordered_.load(),
                      duplicated_.load(), rebinds_.load(), blackholed_.load()};
}

void LossyRelay::rebind()
{
    // This is a flag and not a counter, so two calls before the loop gets to it produce one new
    // port.
    rebindRequested_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeup_.get(), &one, sizeof one);
}

void LossyRelay::dropFromClientAddress(const std::string& address)
{
    in_addr parsed{};
    // Invalid text throws before the store, so the address set earlier stays in force.
    if (!address.empty() && ::inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        throw std::invalid_argument("relay: not an IPv4 address: " + address);
    // inet_pton gives network order, the same as sin_addr, so the loop can compare without
    // converting.
    blackholedAddress_ = address.empty() ? 0 : parsed.s_addr;
}

std::vector<std::vector<uint8_t>> LossyRelay::clientFirstFlight() const
{
    std::lock_guard<std::mutex> lock(flightMutex_);
    return firstFlight_;
}

void LossyRelay::run()
{
    Direction up{std::mt19937(profile_.seed), std::nullopt, {}};
    // The XOR gives this direction a different seed, so it does not repeat the decisions of the
    // other one.
    Direction down{std::mt19937(profile_.seed ^ 0x9e3779b9u), std::nullopt, {}};
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    sockaddr_in client{};
    bool haveClient = false;

    auto emit = [&](bool toServer, const std::vector<uint8_t>& packet) {
        if (toServer) {
            [[maybe_unused]] ssize_t n = ::send(back_.get(), packet.data(), packet.size(), 0);
        } else if (haveClient) {
            [[maybe_unused]] ssize_t n = ::sendto(front_.get(), packet.data(), packet.size(), 0,
                                                  reinterpret_cast<sockaddr*>(&client), sizeof client);
        }
        // Counts send calls, so a duplicated datagram adds 2.
        forwarded_.fetch_add(1);
    };
    // Decides in a fixed order: loss, holding back, duplication. If A is held and B arrives, B
    // goes out first and then A; if B is also duplicated, the order is B, B, A. If B is lost, A
    // stays held until a later datagram or releaseStale() sends it.
    auto relay = [&](Direction& dir, bool toServer, std::vector<uint8_t> packet) {
        if (chance(dir.rng) < profile_.lossRate) {
            dropped_.fetch_add(1);
            return;
        }
        // With one datagram already held, the next is not held as well, since it is the one that
        // releases the first.
        if (!dir.held && chance(dir.rng) < profile_.reorderRate) {
            reordered_.fetch_add(1);
            dir.held = std::move(packet);
            dir.heldSince = Clock::now();
            return;
        }
        emit(toServer, packet);
        if (chance(dir.rng) < profile_.duplicateRate) {
            duplicated_.fetch_add(1);
            emit(toServer, packet);
        }
        if (dir.held) {
            emit(toServer, *dir.held);
            dir.held.reset();
        }
    };
    auto releaseStale = [&](Direction& dir, bool toServer) {
        if (dir.held && Clock::now() - dir.heldSince >= kMaxHold) {
            emit(toServer, *dir.held);
            dir.held.reset();
        }
    };

    std::vector<uint8_t> buffer(kMaxDatagram);
    for (;;) {
        // Built anew on each pass because a rebind replaces back_. The zeroed revents also make an
        // interrupted poll look like a pass with nothing to read.
        pollfd fds[3] = {{front_.get(), POLLIN, 0}, {back_.get(), POLLIN, 0}, {wakeup_.get(), POLLIN, 0}};
        const int timeout = (up.held || down.held) ? static_cast<int>(kMaxHold.count()) : kIdlePollMs;
        if (::poll(fds, 3, timeout) < 0 && errno != EINTR) return;
        if (fds[2].revents != 0) {
            uint64_t count = 0;
            // Resets the eventfd to 0; without this read poll would return at once on every later
            // pass.
            [[maybe_unused]] ssize_t n = ::read(wakeup_.get(), &count, sizeof count);
            if (stopping_) return;
        }
        // Reads and clears the request in one step, so a call that comes in later is kept for the
        // next pass.
        if (rebindRequested_.exchange(false)) {
            // A fresh socket towards the server: a new source port, as a NAT
            // gives after it dropped the old mapping. What the server still
            // sends to the old port is lost with it.
            UniqueFd fresh(linkemu::bindLoopbackUdp());
            // If connecting fails, the old socket stays in use and the rebind is not counted.
            if (linkemu::connectLoopback(fresh.get(), serverPort_)) {
                back_ = std::move(fresh);
                rebinds_.fetch_add(1);
            }
            // The poll results still describe the replaced socket, so the loop polls again before
            // reading.
            continue;
        }
        if (fds[0].revents & POLLIN) {
            // Reads until the call fails, so both sockets must be non-blocking or the thread would
            // hang here.
            for (;;) {
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                ssize_t n = ::recvfrom(front_.get(), buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n < 0) break;
                // Loaded for each datagram, so a change applies from the next one. Skipped
                // datagrams do not update the client address, and replies keep going to the last
                // accepted one.
                const uint32_t blackholed = blackholedAddress_.load();
                if (blackholed != 0 && from.sin_addr.s_addr == blackholed) {
                    blackholed_.fetch_add(1);
                    continue;
                }
                client = from;
                haveClient = true;
                {
                    std::lock_guard<std::mutex> lock(flightMutex_);
                    // Recorded before the random decisions, so the first flight includes datagrams
                    // that are then lost.
                    if (!serverSpoke_) firstFlight_.emplace_back(buffer.begin(), buffer.begin() + n);
                }
                // Passes a copy, because a held datagram outlives the next read into the buffer.
                relay(up, true, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
            }
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                ssize_t n = ::recv(back_.get(), buffer.data(), buffer.size(), 0);
                // An error reported on the connected socket, such as a refused port, also ends
                // this drain; the outer loop carries on.
                if (n < 0) break;
                {
                    std::lock_guard<std::mutex> lock(flightMutex_);
                    serverSpoke_ = true;
                }
                relay(down, false, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
            }
        }
        // Checked on each full pass. While something is held the poll timeout is 10 ms, so a held
        // datagram leaves even when no traffic follows.
        releaseStale(up, true);
        releaseStale(down, false);
    }
}

} // namespace nalo::testsupport
