// imu_delivery_bench: "imu_" as datagrams against "imu_" on its stream, in
// the same run, through the link emulator on a lossy access link (20 Mbit/s,
// 50 ms RTT, 1% random loss each way by default), alone (a trickle of
// "vid_") and beside a "vid_" that saturates the link. The media server in
// this process echoes datagrams (--echo-datagrams).
//
//   imu_delivery_bench [--seconds N] [--repeat N] [--loss PERCENT] [--realtime yes|no]
//
// --realtime yes runs client and server in the realtime mode (BBR and the
// short queue); the default is CUBIC.
//
// Figures (on stderr) are min / median over the repeats: the imu_ round trip
// over the base RTT (p50, p99) and the share of samples that never came back,
// each delivery next to the other and their ratio.
#include "bench/client/clientBench.h"
#include "bench/common/benchServer.h"
#include "bench/link/linkBenchShared.h"
#include "platform/androidlog/naloLogSink.h"
#include "streamSession.h"
#include "tools/common/numberText.h"
#include "tools/linkemu/linkProfiles.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using nalo::bench::percentile;

// The lossy access link of the figures; the loss can be changed.
constexpr double kLinkBitsPerSecond = 20e6;
constexpr double kLinkRttMs = 50;
constexpr double kLinkQueueMs = 100;
constexpr unsigned kImuPerSecond = 200;
// "Alone": one small frame per second keeps the data channel open and
// nearly idle. "Beside vid_": frames as fast as the echo keeps up.
constexpr size_t kTrickleFrameBytes = 1024;
constexpr double kTrickleFps = 1;
constexpr size_t kSaturatingFrameBytes = 64 * 1024;

struct Options : nalo::bench::RunOptions {
    double lossPercent = 1;
};

bool parseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--loss" && nalo::tools::parseDecimal(value, 0, 20, o.lossPercent)) continue;
        if (nalo::bench::parseRunOption(name, value, 0.5, o)) continue;
        return false;
    }
    return argc % 2 == 1;
}

struct Figures {
    nalo::bench::Figure p50, p99, lost;
};

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--seconds N] [--repeat N] [--loss PERCENT] [--realtime yes|no]\n",
                     argv[0]);
        return 2;
    }
    nalo::androidlog::setMinPriority(ANDROID_LOG_SILENT); // the figures are for the data path
    nalo::certgen::TempDirectory dir("nalo-imu-delivery-bench");
    const nalo::certgen::CertificateSet certs = nalo::bench::trustedCertificates(dir);
    nalo::tools::MediaServerOptions serverOptions = nalo::bench::mediaServerOptions(certs);
    serverOptions.echoDatagrams = true;
    serverOptions.realtime = options.realtime;
    const std::unique_ptr<nalo::tools::MediaServer> server =
        nalo::bench::startMediaServer("imu_delivery_bench", serverOptions);
    if (!server) return 1;

    nalo::linkemu::LinkShape link;
    link.rateBitsPerSecond = kLinkBitsPerSecond;
    link.rttMs = kLinkRttMs;
    link.queueMs = kLinkQueueMs;
    link.lossRate = options.lossPercent / 100;
    int failures = 0;
    nalo::bench::Report report;
    for (const bool saturating : {false, true}) {
        Figures byDelivery[2]; // [0] stream, [1] datagram
        for (size_t r = 0; r < options.repeat; ++r) {
            for (const bool datagrams : {false, true}) {
                link.seed = static_cast<uint32_t>(r + 1); // both deliveries see the same loss pattern
                nalo::linkemu::LinkEmulator emulator(server->port(), nalo::linkemu::makeProfile(link));
                nalo::tools::StreamSessionConfig config;
                config.port = emulator.port();
                config.role = "kinect";
                config.imuPerSecond = kImuPerSecond;
                config.imuDatagrams = datagrams;
                config.realtime = options.realtime;
                config.frameSize = saturating ? kSaturatingFrameBytes : kTrickleFrameBytes;
                config.framesPerSecond = saturating ? 0 : kTrickleFps;
                config.duration = std::chrono::milliseconds(static_cast<long long>(options.seconds * 1000));
                const nalo::tools::StreamSessionResult result =
                    nalo::tools::runStreamSession(config, nullptr);
                const char* what = datagrams ? "datagram" : "stream";
                if (!result.ok || result.imuRttMs.empty() || result.imuDelivery != what) {
                    const std::string why = result.ok ? "imu_ went as " + result.imuDelivery : result.error;
                    report.line("%s run failed: %s", what, why.c_str());
                    ++failures;
                    continue;
                }
                Figures& f = byDelivery[datagrams ? 1 : 0];
                f.p50.add(percentile(result.imuRttMs, 0.50) - kLinkRttMs);
                f.p99.add(percentile(result.imuRttMs, 0.99) - kLinkRttMs);
                f.lost.add(result.imuSent > 0 ? 1.0 - double(result.imuEchoed) / double(result.imuSent) : 0);
            }
        }
        const Figures& s = byDelivery[0];
        const Figures& d = byDelivery[1];
        if (s.p99.values.empty() || d.p99.values.empty()) continue;
        report.line("imu_ %s on %.0f Mbit/s, RTT %.0f ms, loss %.1f%% each way, %s; %zu runs (min / median):",
                    saturating ? "beside a saturating vid_" : "alone (vid_ 1 kB/s)", kLinkBitsPerSecond / 1e6,
                    kLinkRttMs, options.lossPercent, options.realtime ? "realtime mode" : "CUBIC",
                    options.repeat);
        for (int k = 0; k < 2; ++k) {
            const Figures& f = byDelivery[k];
            report.line(
                "  %-8s RTT over base p50 %.1f / %.1f ms, p99 %.1f / %.1f ms; samples lost %.2f / %.2f%%",
                k ? "datagram" : "stream", f.p50.min(), f.p50.median(), f.p99.min(), f.p99.median(),
                100 * f.lost.min(), 100 * f.lost.median());
        }
        report.line("  datagram / stream p99 over base (median): %.2f",
                    s.p99.median() > 0 ? d.p99.median() / s.p99.median() : 0);
    }
    server->stop();
    std::fprintf(stderr, "\n=== imu_delivery_bench summary ===\n%s", report.text().c_str());
    return failures == 0 ? 0 : 1;
}
