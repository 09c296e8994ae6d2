#include "tests/support/restartablePort.h"

#include "tests/support/uniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <random>

namespace nalo::testsupport {
namespace {

// Below this the ports are the well-known and registered services' that a
// machine may run for real.
constexpr uint16_t kLowestPort = 10000;
// Linux's default start of the ephemeral range, when /proc cannot be read.
constexpr uint16_t kDefaultEphemeralStart = 32768;
// Tries before giving up: the range holds thousands of ports, few in use.
constexpr int kAttempts = 200;

uint16_t ephemeralRangeStart()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0, high = 0;
    if (range >> low >> high && low > kLowestPort && low <= 65535) return static_cast<uint16_t>(low);
    return kDefaultEphemeralStart;
}

bool udpPortIsFree(uint16_t port)
{
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(port);
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

} // namespace

uint16_t restartableUdpPort()
{
    const uint16_t end = ephemeralRangeStart();
    if (end <= kLowestPort + 1) return 0;
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<unsigned> pick(kLowestPort, end - 1u);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const auto port = static_cast<uint16_t>(pick(random));
        if (udpPortIsFree(port)) return port;
    }
    return 0;
}

} // namespace nalo::testsupport
