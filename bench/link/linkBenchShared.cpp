/*
 * Holds the option parsing, the process-wide congestion control setting, the repeat statistics and
 * the UDP blast that the link benchmarks share. The blast uses two threads: the caller sends
 * datagrams on a fixed schedule while a second thread counts what arrives and stops by itself
 * after a quiet period. The calling thread reads the count only after joining that thread, so the
 * count needs no lock.
 */
#include "bench/link/linkBenchShared.h"

#include "bench/client/clientBench.h"
#include "tools/common/numberText.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace nalo::bench {

bool parseRunOption(const std::string& name, const std::string& value, double minSeconds, RunOptions& o)
{
    constexpr double kMaxSeconds = 60; // a run longer than this is a soak, not a comparison
    constexpr unsigned long long kMaxRepeat = 20;
    unsigned long long n = 0;
    // The range check is left to the parser, and its result is returned as it is. For the other
    // two options a bad value falls through to the final false, just like an unknown name.
    if (name == "--seconds") return tools::parseDecimal(value, minSeconds, kMaxSeconds, o.seconds);
    if (name == "--realtime" && (value == "yes" || value == "no")) {
        o.realtime = value == "yes";
        return true;
    }
    if (name == "--repeat" && tools::parseUnsigned(value, 1, kMaxRepeat, n)) {
        o.repeat = static_cast<size_t>(n);
        return true;
    }
    return false;
}
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlastDatagram = 1200;
constexpr double kBlastOverdrive = 1.25; // offered load over the link rate
// The receiver is quiet this long after its last datagram: the blast is over
// (the first one may take a link's delay and a queue to arrive).
constexpr int kQuietAfterLastMs = 500;
constexpr int kQuietBeforeFirstMs = 5000;

} // namespace

// Empty text gives an empty list. "a,,b" keeps the empty middle part, while "a," gives just "a".
std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
    return parts;
}

bool selectCongestionControl(const QUIC_API_TABLE* api, const std::string& algorithm)
{
    QUIC_SETTINGS settings{};
    // The transport applies only fields whose IsSet bit is on, so the other global settings stay
    // as they are. A name other than "bbr", such as "realtime", selects CUBIC.
    settings.IsSet.CongestionControlAlgorithm = 1;
    settings.CongestionControlAlgorithm =
        algorithm == "bbr" ? QUIC_CONGESTION_CONTROL_ALGORITHM_BBR : QUIC_CONGESTION_CONTROL_ALGORITHM_CUBIC;
    return QUIC_SUCCEEDED(api->SetParam(nullptr, QUIC_PARAM_GLOBAL_SETTINGS, sizeof settings, &settings));
}

double Figure::min() const
{
    return percentile(values, 0.0);
}

double Figure::median() const
{
    return percentile(values, 0.5);
}

BlastCount blastAndCount(int sendFd, int receiveFd, double rateBitsPerSecond, double seconds)
{
    BlastCount count;
    Clock::time_point first{}, last{};
    std::thread counter([&] {
        char buffer[2048];
        bool any = false;
        for (;;) {
            pollfd p{receiveFd, POLLIN, 0};
            if (::poll(&p, 1, any ? kQuietAfterLastMs : kQuietBeforeFirstMs) <= 0) return;
            const ssize_t n = ::recv(receiveFd, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            last = Clock::now();
            if (!any) first = last;
            any = true;
            count.bytes += static_cast<uint64_t>(n);
        }
    });
    const std::vector<char> datagram(kBlastDatagram, 'b');
    // Datagrams per second: 20 Mbit/s gives 20e6 * 1.25 / 8 / 1200, about 2604.
    const double perSecond = rateBitsPerSecond * kBlastOverdrive / 8 / kBlastDatagram;
    const auto start = Clock::now();
    for (uint64_t sent = 0;; ++sent) {
        // Due times count from the start and not from the previous send, so a late wakeup is
        // caught up and the offered rate holds.
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(sent) / perSecond));
        if (due - start > std::chrono::duration<double>(seconds)) break;
        std::this_thread::sleep_until(due);
        // A failed send is not retried: the figure rests on what arrives.
        [[maybe_unused]] const ssize_t n = ::send(sendFd, datagram.data(), datagram.size(), 0);
    }
    counter.join(); // first, last and the count are the counter's until here
    // With one datagram first equals last, so the time is 0 and bitsPerSecond() returns 0.
    count.seconds = std::chrono::duration<double>(last - first).count();
    return count;
}

} // namespace nalo::bench
