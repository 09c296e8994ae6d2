// link_bench: the client library against the sample media server through
// the link emulator, on named access links, with CUBIC and with BBR.
//
//   link_bench [--profile NAME[,NAME...]] [--cc cubic|bbr|realtime|both|all] [--seconds N] [--repeat N]
//
// "realtime" runs the client in the library's realtime mode and the media
// server with its realtime option (BBR and a short queue on both ends),
// over CUBIC global settings; "both" is cubic and bbr, "all" adds realtime.
//
// The congestion controller is chosen for the whole process through the
// transport's global settings (QUIC_PARAM_GLOBAL_SETTINGS, the msquic way to
// set defaults for every configuration opened after it): the client library
// opens its configuration with its own fixed settings, which leave the
// algorithm unset, so the global default applies to it and to the server.
// Figures (on stderr) are min/median over the repeats, each next to the
// reference measured in the same run: the configured link rate and a plain
// UDP blast through the same shaping. "imu_" one-way delays are timed at the
// in-process media server, which reports each sample's arrival through its
// payload observer.
#include "bench/client/clientBench.h"
#include "bench/common/benchServer.h"
#include "bench/link/linkBench.h"
#include "bench/link/linkBenchShared.h"
#include "msquic.h"
#include "platform/androidlog/naloLogSink.h"
#include "tools/common/numberText.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Options {
    std::vector<std::string> profiles;
    std::vector<std::string> algorithms{"cubic", "bbr"};
    double seconds = 3;
    size_t repeat = 3;
};

bool parseOptions(int argc, char** argv, Options& o)
{
    for (const auto& link : nalo::linkemu::namedLinks()) o.profiles.push_back(link.name);
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (name == "--profile") {
            o.profiles = nalo::bench::splitList(value);
            for (const auto& p : o.profiles) {
                if (!nalo::linkemu::findLink(p)) return false;
            }
        } else if (name == "--cc") {
            if (value == "both")
                o.algorithms = {"cubic", "bbr"};
            else if (value == "all")
                o.algorithms = {"cubic", "bbr", "realtime"};
            else if (value == "cubic" || value == "bbr" || value == "realtime")
                o.algorithms = {value};
            else
                return false;
        } else if (name == "--seconds") {
            if (!nalo::tools::parseDecimal(value, 0.5, 60, o.seconds)) return false;
        } else if (name == "--repeat") {
            unsigned long long repeat = 0;
            if (!nalo::tools::parseUnsigned(value, 1, 20, repeat)) return false;
            o.repeat = static_cast<size_t>(repeat);
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s [--profile NAME[,NAME...]] [--cc cubic|bbr|realtime|both|all] [--seconds N] "
                     "[--repeat N]\n",
                     argv[0]);
        return 2;
    }
    // The client logs several lines per send; the figures are for the data path.
    nalo::androidlog::setMinPriority(ANDROID_LOG_SILENT);
    nalo::certgen::TempDirectory dir("nalo-link-bench");
    const nalo::certgen::CertificateSet certs = nalo::bench::trustedCertificates(dir);

    const QUIC_API_TABLE* api = nullptr;
    if (QUIC_FAILED(MsQuicOpen2(&api))) {
        std::fprintf(stderr, "link_bench: the QUIC API did not open\n");
        return 1;
    }
    nalo::bench::LinkRunOptions runOptions;
    runOptions.seconds = options.seconds;
    nalo::bench::Report report;
    auto line = [&report](const char* format, auto... values) { report.line(format, values...); };
    int failures = 0;
    for (const std::string& algorithm : options.algorithms) {
        if (!nalo::bench::selectCongestionControl(api, algorithm)) {
            line("%s: the transport refused the congestion control setting", algorithm.c_str());
            ++failures;
            continue;
        }
        runOptions.realtime = algorithm == "realtime";
        nalo::tools::MediaServerOptions serverOptions = nalo::bench::mediaServerOptions(certs);
        serverOptions.realtime = runOptions.realtime;
        nalo::bench::ImuArrivalLog arrivals; // outlives the server, which calls into it
        serverOptions.onPayload = arrivals.observer();
        const std::unique_ptr<nalo::tools::MediaServer> server =
            nalo::bench::startMediaServer("link_bench", serverOptions);
        if (!server) return 1;
        for (const std::string& profile : options.profiles) {
            const nalo::linkemu::LinkShape link = *nalo::linkemu::findLink(profile);
            nalo::bench::Figure goodput, blast, p50, p99, recovery, upP50, upP99, downP50, downP99;
            uint64_t imuEchoed = 0, imuArrived = 0;
            std::string failure;
            for (size_t r = 0; r < options.repeat; ++r) {
                const nalo::bench::LinkRun run =
                    nalo::bench::runLinkFigures(server->port(), arrivals, link, runOptions);
                if (!run.ok) {
                    failure = run.error;
                    break;
                }
                goodput.add(run.goodputShare);
                blast.add(run.udpBlastShare);
                p50.add(run.imuExcessP50Ms);
                p99.add(run.imuExcessP99Ms);
                recovery.add(run.recoverySeconds < 0 ? 1e9 : run.recoverySeconds);
                imuEchoed += run.imuEchoed;
                upP50.add(run.imuUpExcessP50Ms);
                upP99.add(run.imuUpExcessP99Ms);
                downP50.add(run.imuDownExcessP50Ms);
                downP99.add(run.imuDownExcessP99Ms);
                imuArrived += run.imuArrived;
            }
            const char* cc = algorithm.c_str();
            if (!failure.empty()) {
                line("%-5s %-11s FAILED: %s", cc, profile.c_str(), failure.c_str());
                ++failures;
                continue;
            }
            line("%-5s %-11s link %.0f Mbit/s, RTT %.0f ms, loss %.2f%%, queue %.0f ms; %zu runs (min / "
                 "median)",
                 cc, profile.c_str(), link.rateBitsPerSecond / 1e6, link.rttMs,
                 100 * nalo::linkemu::meanLossRate(link), link.queueMs, options.repeat);
            line("      goodput vid_ echo  %.3f / %.3f of link rate (%.2f / %.2f Mbit/s); reference UDP "
                 "blast %.3f / "
                 "%.3f; ratio %.2f",
                 goodput.min(), goodput.median(), goodput.min() * link.rateBitsPerSecond / 1e6,
                 goodput.median() * link.rateBitsPerSecond / 1e6, blast.min(), blast.median(),
                 blast.median() > 0 ? goodput.median() / blast.median() : 0);
            line("      imu_ RTT over base RTT while vid_ saturates: p50 %.1f / %.1f ms, p99 %.1f / %.1f ms "
                 "(%llu samples echoed)",
                 p50.min(), p50.median(), p99.min(), p99.median(),
                 static_cast<unsigned long long>(imuEchoed));
            line("      imu_ one-way over base one-way (%.0f ms): up p50 %.1f / %.1f ms, p99 %.1f / %.1f ms; "
                 "down p50 %.1f / %.1f ms, p99 %.1f / %.1f ms (%llu samples at the server)",
                 link.rttMs / 2, upP50.min(), upP50.median(), upP99.min(), upP99.median(), downP50.min(),
                 downP50.median(), downP99.min(), downP99.median(),
                 static_cast<unsigned long long>(imuArrived));
            if (recovery.median() >= 1e9) {
                line("      recovery after a %.0f s outage: echo did not resume (within 4 s)",
                     runOptions.outageSeconds);
            } else {
                line(
                    "      recovery after a %.0f s outage: %.2f / %.2f s after the link returned (to 0.25 s)",
                    runOptions.outageSeconds, recovery.min(), recovery.median());
            }
        }
        server->stop();
    }
    MsQuicClose(api);
    std::fflush(stdout);
    std::fprintf(stderr, "\n=== link_bench summary ===\n%s", report.text().c_str());
    return failures == 0 ? 0 : 1;
}
