// burst_relay: a UDP relay on loopback for one client and one server that
// drops a small share of datagrams all the time and a large share during
// periodic bursts, the way a mobile link fades. Used by scripts/soak.sh.
//
//   burst_relay SERVER_PORT [--loss P] [--burst-loss P] [--every S] [--burst S] [--seed N]
//
// Prints "port=<port>" once listening, then runs until SIGINT/SIGTERM; on
// exit prints the datagrams forwarded and dropped.
#include "tools/common/numberText.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

// A signal handler may write an object of this type, so onStop only sets the flag; the loop in
// main reads it and the printing happens there.
volatile sig_atomic_t stopRequested = 0;
void onStop(int)
{
    stopRequested = 1;
}

int loopbackSocket(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return -1;
    // 4 << 20 asks for 4 MiB each way. A datagram the kernel discards from a full queue is a loss
    // that the dropped count never sees. The kernel may cap the size, and the relay runs with what
    // it gets.
    const int bufferBytes = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    return fd;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: burst_relay SERVER_PORT [--loss P] [--burst-loss P] [--every S] [--burst S] "
                     "[--seed N]\n");
        return 2;
    }
    uint16_t serverPort = 0;
    double loss = 0.01, burstLoss = 0.3, everySeconds = 30, burstSeconds = 3, seed = 1;
    // Program name, port and option pairs make argc even, so an option without its value is
    // refused: a port and a lone --loss give 3.
    bool valid = nalo::tools::parsePort(argv[1], serverPort) && argc % 2 == 0;
    for (int i = 2; valid && i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        double* target = name == "--loss"         ? &loss
                         : name == "--burst-loss" ? &burstLoss
                         : name == "--every"      ? &everySeconds
                         : name == "--burst"      ? &burstSeconds
                         : name == "--seed"       ? &seed
                                                  : nullptr;
        const double max = target == &loss || target == &burstLoss ? 1 : 1e9;
        valid = target != nullptr && nalo::tools::parseDecimal(argv[i + 1], 0, max, *target);
    }
    if (!valid) {
        std::fprintf(stderr, "burst_relay: bad arguments (loss shares 0..1, times in seconds)\n");
        return 2;
    }
    signal(SIGINT, onStop);
    signal(SIGTERM, onStop);
    const int front = loopbackSocket(0); // faces the client
    const int back = loopbackSocket(0);  // talks to the server
    if (front < 0 || back < 0) {
        std::perror("burst_relay: socket");
        return 1;
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(serverPort);
    sockaddr_in bound{};
    socklen_t boundLen = sizeof bound;
    // front was bound to port 0, so only the kernel knows which port the client has to use.
    getsockname(front, reinterpret_cast<sockaddr*>(&bound), &boundLen);
    std::printf("port=%u\n", ntohs(bound.sin_port));
    // Piped stdout is block buffered; without the flush a waiting script would not see the port
    // until the relay exits.
    std::fflush(stdout);

    std::mt19937 random(static_cast<unsigned>(seed));
    std::uniform_real_distribution<double> draw(0, 1);
    const auto start = std::chrono::steady_clock::now();
    sockaddr_in client{};
    bool haveClient = false;
    unsigned long long forwarded = 0, dropped = 0;
    static unsigned char buffer[65536];
    while (!stopRequested) {
        pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
        // A timeout or an interrupting signal both lead back to the loop condition, so a stop
        // request is noticed within about 200 ms even with no traffic.
        if (poll(fds, 2, 200) <= 0) continue;
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The burst is the tail of each period: with 30 and 3, seconds 27 to 30, 57 to 60 and so
        // on. A period of 0 turns bursts off and keeps fmod from dividing by zero; a burst at
        // least as long as the period never ends.
        const bool inBurst = everySeconds > 0 && std::fmod(now, everySeconds) >= everySeconds - burstSeconds;
        for (int side = 0; side < 2; ++side) {
            if (!(fds[side].revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n = recvfrom(fds[side].fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0) continue;
            if (side == 0) {
                // Replies go to whichever address sent last, and the address is kept even if this
                // datagram is then dropped.
                client = from;
                haveClient = true;
            }
            // The draw lies in [0, 1), so a share of 0 drops nothing and 1 drops everything. Each
            // received datagram takes one draw, in either direction, so a seed repeats the same
            // decisions only for the same order of arrivals and bursts.
            if (draw(random) < (inBurst ? burstLoss : loss)) {
                ++dropped;
                continue;
            }
            if (side == 0)
                sendto(back, buffer, size_t(n), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
            else if (haveClient)
                sendto(front, buffer, size_t(n), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
            ++forwarded;
        }
    }
    std::printf("forwarded=%llu dropped=%llu\n", forwarded, dropped);
    return 0;
}
