// linkemu: relays UDP between one client and a server on this machine,
// shaped like an access link, until SIGINT/SIGTERM or --seconds.
//
//   linkemu --server PORT [--listen PORT] [--profile NAME] [--rate 20mbit]
//           [--rtt-ms N] [--loss R] [--queue-ms N] [--jitter-ms N] [--reorder R]
#include "tools/common/argParser.h"
#include "tools/common/numberText.h"
#include "tools/common/stopSignals.h"
#include "tools/linkemu/linkProfiles.h"

#include <cstdio>
#include <thread>

using nalo::tools::OptionDef;

namespace {

void printStats(const char* name, const nalo::linkemu::ShaperStats& s)
{
    // Goes to stderr, so stdout carries only the listening line. The casts match %llu, since
    // uint64_t may be a different type of the same width.
    std::fprintf(stderr,
                 "%s: offered %llu, delivered %llu, lost %llu random + %llu burst, queue drops %llu, "
                 "outage drops %llu, reordered %llu\n",
                 name, (unsigned long long)s.offered, (unsigned long long)s.delivered,
                 (unsigned long long)s.lostRandom, (unsigned long long)s.lostBurst,
                 (unsigned long long)s.queueDrops, (unsigned long long)s.outageDrops,
                 (unsigned long long)s.reordered);
}

} // namespace

// Builds the link shape from a named profile and single options, runs the emulator until a signal
// or the time limit, then prints both directions' counters. Bad usage or option values exit with 2
// before any socket is opened.
int main(int argc, char** argv)
{
    std::string names;
    // Also used in the unknown-profile message, so help and error list the same names.
    for (const auto& link : nalo::linkemu::namedLinks()) names += (names.empty() ? "" : ", ") + link.name;
    nalo::tools::ArgParser parser(
        "linkemu", "linkemu --server PORT [options]",
        "Relays UDP from 127.0.0.1:--listen to 127.0.0.1:--server, shaped like an access link.",
        {{"server", "PORT", "the server's UDP port on 127.0.0.1", ""},
         {"listen", "PORT", "the port clients connect to (0: ephemeral, printed)", "0"},
         {"profile", "NAME", "a named link: " + names, ""},
         {"rate", "RATE", "link rate per direction, e.g. 20mbit", ""},
         {"rtt-ms", "MS", "round-trip propagation delay", ""},
         {"loss", "SHARE", "random loss per direction, 0..1", ""},
         {"queue-ms", "MS", "bottleneck queue, in time at the link rate", ""},
         {"jitter-ms", "MS", "extra one-way delay, uniform, order kept", ""},
         {"reorder", "SHARE", "share of datagrams held back 5 ms", ""},
         {"seconds", "N", "stop after N seconds (0: at SIGINT/SIGTERM)", "0"}});
    std::string error;
    if (!parser.parse(std::vector<std::string>(argv + 1, argv + argc), 0, 0, &error) ||
        !parser.has("server")) {
        std::fprintf(stderr, "%s\n%s", error.empty() ? "linkemu: --server is required" : error.c_str(),
                     parser.usage().c_str());
        return 2;
    }
    if (parser.helpRequested()) {
        std::printf("%s", parser.usage().c_str());
        return 0;
    }
    // The defaults stand for a link without rate limit, delay or loss. A profile replaces them
    // all, so it must be applied before the single options below.
    nalo::linkemu::LinkShape shape;
    if (parser.has("profile")) {
        auto named = nalo::linkemu::findLink(parser.value("profile"));
        if (!named) {
            std::fprintf(stderr, "linkemu: unknown profile (known: %s)\n", names.c_str());
            return 2;
        }
        shape = *named;
    }
    uint16_t serverPort = 0, listenPort = 0;
    unsigned long long seconds = 0;
    // The && chain and the ok guards stop at the first bad value, so later options are not read
    // after a failure.
    bool ok = nalo::tools::parsePort(parser.value("server"), serverPort) &&
              nalo::tools::parsePort(parser.value("listen"), listenPort, true) &&
              parser.integer("seconds", 0, 86400, seconds, &error);
    // Overrides one field and keeps the rest: "--profile lte --rate 5mbit" retains 50 ms and the
    // 200 ms queue, which makeProfile() then sizes as 125000 bytes.
    if (ok && parser.has("rate"))
        ok = nalo::linkemu::parseRate(parser.value("rate"), shape.rateBitsPerSecond);
    if (ok && parser.has("rtt-ms")) ok = parser.number("rtt-ms", 0, 10000, shape.rttMs, &error);
    // Changes random loss only. With the "lossy" profile, "--loss 0" still leaves the burst
    // losses.
    if (ok && parser.has("loss")) ok = parser.number("loss", 0, 1, shape.lossRate, &error);
    if (ok && parser.has("queue-ms")) ok = parser.number("queue-ms", 0, 10000, shape.queueMs, &error);
    if (ok && parser.has("jitter-ms")) ok = parser.number("jitter-ms", 0, 10000, shape.jitterMs, &error);
    if (ok && parser.has("reorder")) ok = parser.number("reorder", 0, 1, shape.reorderRate, &error);
    if (!ok) {
        std::fprintf(stderr, "linkemu: bad option value %s\n", error.c_str());
        return 2;
    }
    // Must precede the emulator: a new thread inherits its creator's signal mask, so the relay
    // thread starts with the stop signals blocked and they stay pending for the wait below.
    const sigset_t stopSignals = nalo::tools::blockStopSignals();
    nalo::linkemu::LinkEmulator link(serverPort, nalo::linkemu::makeProfile(shape), listenPort);
    // Prints link.port() and not listenPort, because port 0 lets the kernel choose the number.
    std::printf("linkemu listening on 127.0.0.1:%u -> 127.0.0.1:%u\n", link.port(), serverPort);
    // Output to a pipe is buffered, so without the flush a program waiting for the port would see
    // nothing until exit.
    std::fflush(stdout);
    if (seconds > 0) {
        timespec limit{static_cast<time_t>(seconds), 0};
        // Returns at a stop signal or when the limit runs out; both lead to the same ending, so
        // the result is not examined.
        sigtimedwait(&stopSignals, nullptr, &limit);
    } else {
        nalo::tools::waitForStopSignal(stopSignals);
    }
    // The relay is still running here and ends when link is destroyed on return. Datagrams still
    // in flight already count as delivered, since the shaper counts them when they are offered.
    const nalo::linkemu::LinkStats stats = link.stats();
    printStats("up", stats.up);
    printStats("down", stats.down);
    return 0;
}
