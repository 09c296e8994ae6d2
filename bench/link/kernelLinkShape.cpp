/*
 * Holds the table of emulated links and turns one entry into what the bench needs: the wirefilter
 * command line for one direction and a short text for the report. A caller looks a link up by
 * name, may set its loss burst on the copy it gets, then passes that copy on. The ping parser is
 * separate and supplies the measured idle round trip.
 */
#include "bench/link/kernelLinkShape.h"

#include <cmath>
#include <cstdio>

namespace nalo::bench {
namespace {

// A queue deep enough to hold about 105 ms at 20 Mbit/s: the deep buffers
// of Wi-Fi access points and LTE base stations.
constexpr unsigned long kQueueBytes = 256 * 1024;

// Six significant digits without trailing zeros, so 0.1 stays "0.1" and 20.0 becomes "20"; a value
// of a million or more would turn to exponent form.
std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

} // namespace

const std::vector<KernelLinkShape>& kernelLinkProfiles()
{
    static const std::vector<KernelLinkShape> profiles{
        {"20m-50ms", 20e6, 50, 0, 0, kQueueBytes},
        {"20m-50ms-1pct", 20e6, 50, 1, 0, kQueueBytes},
        {"50m-10ms-0.1pct", 50e6, 10, 0.1, 0, kQueueBytes},
        {"10m-80ms-3pct", 10e6, 80, 3, 0, kQueueBytes},
    };
    return profiles;
}

// Returns a copy, so a caller can change the burst length without altering the shared table; an
// unknown name gives nullopt.
std::optional<KernelLinkShape> findKernelLink(const std::string& name)
{
    for (const KernelLinkShape& link : kernelLinkProfiles()) {
        if (link.name == name) return link;
    }
    return std::nullopt;
}

std::vector<std::string> wirefilterArgs(const KernelLinkShape& link, const std::string& fromSocket,
                                        const std::string& toSocket, const std::string& pidFile)
{
    // wirefilter's bandwidth is in bytes per second and its delay in whole
    // milliseconds; the delay is half the round trip (the other direction
    // has its own filter).
    const long bytesPerSecond = std::lround(link.rateBitsPerSecond / 8);
    // Rounded per direction: 50 ms gives 25 each way, but an odd 25 ms would give 13 each way, 26
    // in total.
    const long oneWayMs = std::lround(link.rttMs / 2);
    std::vector<std::string> args{"-v",
                                  fromSocket + ":" + toSocket,
                                  "--daemon",
                                  "--pidfile",
                                  pidFile,
                                  "-b",
                                  std::to_string(bytesPerSecond),
                                  "-d",
                                  std::to_string(oneWayMs),
                                  "-c",
                                  std::to_string(link.queueBytes)};
    if (link.lossPercent > 0) {
        args.push_back("-l");
        args.push_back(number(link.lossPercent));
        // A burst length counts only with a loss rate; on a lossless link it is ignored.
        if (link.meanLossBurst > 0) {
            args.push_back("-L");
            args.push_back(number(link.meanLossBurst));
        }
    }
    return args;
}

std::optional<double> pingMinRttMs(const std::string& pingOutput)
{
    const size_t at = pingOutput.find("min/avg/max");
    if (at == std::string::npos) return std::nullopt;
    // Searching from the label skips any earlier "=" in the output: "min/avg/max/mdev =
    // 50.1/50.4/51.0/0.3 ms" yields 50.1.
    const size_t equals = pingOutput.find('=', at);
    if (equals == std::string::npos) return std::nullopt;
    double minimum = 0;
    if (std::sscanf(pingOutput.c_str() + equals + 1, " %lf/", &minimum) != 1) return std::nullopt;
    return minimum;
}

// For example, 20e6 bit/s, 50 ms, 1% loss and a burst of 4 read "20M 50ms 1% in bursts of 4".
std::string describe(const KernelLinkShape& link)
{
    std::string text = number(link.rateBitsPerSecond / 1e6) + "M " + number(link.rttMs) + "ms";
    if (link.lossPercent > 0) text += " " + number(link.lossPercent) + "%";
    if (link.lossPercent > 0 && link.meanLossBurst > 0) text += " in bursts of " + number(link.meanLossBurst);
    return text;
}

} // namespace nalo::bench
