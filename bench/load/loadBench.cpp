// load_bench: N clients (threads, each its own connection through the
// library) stream paced "vid_" frames and "imu_" samples at one media server
// process for a fixed time. N grows step by step; for each step it prints
// whether every byte came back intact, the "imu_" round-trip p50/p99 next to
// the single-client reference of the same run, and the server's memory per
// connection. Then handshakes per second, full and resumed (the full rate is
// the resumed rate's reference), each repeated with min/median.
//
//   load_bench [--seconds N] [--max-clients N] [--connects N]
//
// Figures only (stdout); nothing is asserted.
#include "bench/load/handshakeRate.h"
#include "bench/load/serverProcess.h"
#include "platform/androidlog/naloLogSink.h"
#include "tools/common/numberText.h"
#include "tools/quicclient/streamSession.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kDefaultSeconds = 5;
constexpr size_t kDefaultMaxClients = 400;
constexpr size_t kDefaultConnects = 200;
// Keep these ascending and starting at 1: main stops at the first step above the maximum, and the
// step with one client supplies the reference p99.
constexpr size_t kClientSteps[] = {1, 10, 25, 50, 100, 150, 200, 300, 400, 600, 800};
// What a device's channels look like: 30 frames of 16 KiB a second on
// "vid_", 100 motion samples a second on "imu_".
constexpr double kFramesPerSecond = 30;
constexpr size_t kFrameBytes = 16 * 1024;
constexpr unsigned kImuPerSecond = 100;
constexpr double kImuP99LimitMs = 10;
// An odd count, so that index kRepeats / 2 of the sorted rates is the true median.
constexpr int kRepeats = 3;

// Takes the values by copy because it sorts them, then picks the nearest rank without
// interpolating. For 100 values and p = 99 the index is 0.99 * 99 + 0.5 = 98.51, cut to 98, the
// second largest. No values give 0.
double percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index =
        std::min(values.size() - 1, static_cast<size_t>(p / 100 * (values.size() - 1) + 0.5));
    return values[index];
}

struct Step {
    size_t clients = 0;
    bool intact = true;
    std::string failure;
    double imuP50 = 0, imuP99 = 0;
    double echoedMBps = 0;
    uint64_t serverRssPeak = 0;
};

// Runs one session per thread against the already running server and merges the results once every
// thread has been joined. A failed session does not stop the others; it only marks the step as not
// intact.
Step runStep(nalo::bench::ServerProcess& server, size_t clients, unsigned seconds)
{
    Step step;
    step.clients = clients;
    nalo::tools::StreamSessionConfig config;
    config.port = server.port();
    config.framesPerSecond = kFramesPerSecond;
    config.frameSize = kFrameBytes;
    config.imuPerSecond = kImuPerSecond;
    config.duration = std::chrono::seconds(seconds);
    // Sized before the threads start and never resized, so each thread can write its own slot
    // without a lock.
    std::vector<nalo::tools::StreamSessionResult> results(clients);
    std::atomic<bool> running{true};
    // Only this thread touches serverRssPeak while it runs; the caller reads it after the join.
    // Sampling every 100 ms can miss a shorter peak.
    std::thread sampler([&] {
        while (running) {
            step.serverRssPeak = std::max(step.serverRssPeak, server.rssBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::vector<std::thread> threads;
    // i is captured by value because the loop changes it while earlier threads may not have read
    // it yet.
    for (size_t i = 0; i < clients; ++i)
        threads.emplace_back([&, i] { results[i] = nalo::tools::runStreamSession(config, nullptr); });
    for (auto& t : threads) t.join();
    // Cleared only after every client has finished, so the sampling covers the whole load.
    running = false;
    sampler.join();
    std::vector<double> rtts;
    for (const auto& r : results) {
        // A session can end without an error and still have lost data, so the counts sent and
        // echoed are compared as well.
        if (!r.ok || !r.echoIntact || r.bytesEchoed != r.bytesSent || r.imuEchoed != r.imuSent) {
            step.intact = false;
            // Only the first failing client is described, which keeps the table row to one line.
            if (step.failure.empty()) {
                const std::string figures = ": vid_ " + std::to_string(r.bytesEchoed) + " of " +
                                            std::to_string(r.bytesSent) + " B, imu_ " +
                                            std::to_string(r.imuEchoed) + " of " + std::to_string(r.imuSent);
                // A session that failed shows its own error, or a fixed text if it has none.
                // Otherwise changed bytes are named before missing ones, so "echo short" means
                // that what came back was right but incomplete.
                step.failure =
                    (r.ok ? (r.echoIntact ? std::string("echo short") : std::string("echo changed"))
                     : r.error.empty() ? std::string("session failed")
                                       : r.error) +
                    figures;
            }
        }
        // Samples of all clients are pooled, so p99 is taken over every round trip of the step and
        // is not an average of per-client figures.
        rtts.insert(rtts.end(), r.imuRttMs.begin(), r.imuRttMs.end());
        step.echoedMBps += r.echoedMBps();
    }
    step.imuP50 = percentile(rtts, 50);
    step.imuP99 = percentile(rtts, 99);
    return step;
}

} // namespace

int main(int argc, char** argv)
{
    size_t seconds = kDefaultSeconds, maxClients = kDefaultMaxClients, connects = kDefaultConnects;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        size_t* target = arg == "--seconds"       ? &seconds
                         : arg == "--max-clients" ? &maxClients
                         : arg == "--connects"    ? &connects
                                                  : nullptr;
        unsigned long long value = 0;
        // The order of the tests matters: argv[++i] is read only once the option is known and a
        // value follows it. Zero is refused, so there is at least one client, second and
        // connection.
        if (target == nullptr || i + 1 >= argc || !nalo::tools::parseUnsigned(argv[++i], 1, 100000, value)) {
            std::fprintf(stderr, "usage: load_bench [--seconds N] [--max-clients N] [--connects N]\n");
            return 2;
        }
        *target = static_cast<size_t>(value);
    }
    nalo::androidlog::setMinPriority(ANDROID_LOG_SILENT);
    nalo::bench::ServerProcess server;
    std::string error;
    if (!server.start(NALO_MEDIA_SERVER_PROGRAM, error)) {
        std::fprintf(stderr, "load_bench: %s\n", error.c_str());
        return 1;
    }
    ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
    // Read before any client connects; each step's memory per connection is measured from here.
    const uint64_t idleRss = server.rssBytes();
    std::printf(
        "media server idle RSS %.1f MiB; each client: %.0f x %zu KiB vid_ frames/s, %u imu_ samples/s, "
        "%zu s\n",
        idleRss / 1048576.0, kFramesPerSecond, kFrameBytes / 1024, kImuPerSecond, seconds);
    std::printf("%8s %7s %10s %10s %8s %10s %12s %14s\n", "clients", "intact", "imu p50", "imu p99", "x ref",
                "MB/s", "server RSS", "RSS/conn");
    double referenceP99 = 0;
    // Stays 0 if even the single client misses the bound or loses data.
    size_t highestGood = 0;
    bool everyStepWithinBound = true;
    for (size_t clients : kClientSteps) {
        if (clients > maxClients) break;
        const Step step = runStep(server, clients, static_cast<unsigned>(seconds));
        if (clients == 1) referenceP99 = step.imuP99;
        // A peak of 60 MiB over 20 MiB idle with 100 clients gives 409.6 KiB each. The comparison
        // comes first because the unsigned difference would wrap if the peak were below idle.
        const double perConn =
            step.serverRssPeak > idleRss ? double(step.serverRssPeak - idleRss) / double(clients) : 0;
        std::printf("%8zu %7s %8.2fms %8.2fms %8.2f %10.1f %9.1fMiB %11.1fKiB%s%s\n", clients,
                    step.intact ? "yes" : "NO", step.imuP50, step.imuP99,
                    referenceP99 > 0 ? step.imuP99 / referenceP99 : 0, step.echoedMBps,
                    step.serverRssPeak / 1048576.0, perConn / 1024, step.intact ? "" : "  ",
                    step.failure.c_str());
        std::fflush(stdout);
        if (!step.intact) break; // more clients only lose more
        // The scan goes on past a missed bound, for the figures.
        everyStepWithinBound = everyStepWithinBound && step.imuP99 < kImuP99LimitMs;
        // One miss freezes the result for good: p99 of 8, 12 and 9 ms at 50, 100 and 150 clients
        // reports 50, although 150 was under the limit again.
        if (everyStepWithinBound) highestGood = clients;
    }
    std::printf("highest client count with every byte intact and imu_ p99 < %.0f ms: %zu\n", kImuP99LimitMs,
                highestGood);

    std::vector<double> full, resumed;
    size_t resumedCount = 0, resumedTotal = 0;
    // Full and resumed runs alternate, so a slow spell of the machine tends to touch both kinds.
    for (int r = 0; r < kRepeats; ++r) {
        const auto a = nalo::bench::measureHandshakes(server.port(), connects, false);
        const auto b = nalo::bench::measureHandshakes(server.port(), connects, true);
        if (!a.ok || !b.ok) {
            std::fprintf(stderr, "load_bench: handshakes: %s\n", (a.ok ? b.error : a.error).c_str());
            return 1;
        }
        full.push_back(a.perSecond);
        resumed.push_back(b.perSecond);
        resumedCount += b.resumed;
        // The total includes the first connection of each run, which has no ticket: with 3 runs of
        // 200, at most 597 of 600 can be resumed.
        resumedTotal += b.connections;
    }
    // Sorting puts the minimum at the front and the median in the middle.
    std::sort(full.begin(), full.end());
    std::sort(resumed.begin(), resumed.end());
    std::printf(
        "handshakes/s (%zu sequential connections, %d runs): full min %.0f median %.0f; resumed min %.0f "
        "median %.0f (x%.2f of full; %zu of %zu resumed)\n",
        connects, kRepeats, full.front(), full[kRepeats / 2], resumed.front(), resumed[kRepeats / 2],
        resumed[kRepeats / 2] / full[kRepeats / 2], resumedCount, resumedTotal);
    return 0;
}
