// client_bench: the client library over loopback against the sample media
// server, next to the same machine's raw ngtcp2 figure (gtlsclient
// downloading from gtlsserver).
//
//   client_bench [--seconds N] [--connects N] [--gtls-mib N]
//
// The server's certificate is trusted through SSL_CERT_FILE, as a device
// trusts its store. Figures only (on stderr); nothing is asserted.
#include "bench/client/clientBench.h"
#include "bench/common/benchServer.h"
#include "bench/transport/referenceBench.h"
#include "platform/androidlog/naloLogSink.h"
#include "tools/common/numberText.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Long enough for the congestion window and the echo to settle, short
// enough that the whole run takes well under a minute.
constexpr unsigned kDefaultSeconds = 3;
constexpr size_t kDefaultConnects = 50;
constexpr size_t kDefaultGtlsMiB = 64;
constexpr unsigned kImuPerSecond = 1000;
constexpr size_t kFrameSizes[] = {64 * 1024, 1024 * 1024};
constexpr size_t kSaturatingFrameBytes = 64 * 1024;
constexpr unsigned kLoggedSendsPerSecond = 5000;
constexpr size_t kLoggingPairs = 5;

bool parseCount(const char* text, size_t& out)
{
    unsigned long long value = 0;
    if (!nalo::tools::parseUnsigned(text, 1, 100000, value)) return false;
    out = static_cast<size_t>(value);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    size_t seconds = kDefaultSeconds, connects = kDefaultConnects, gtlsMiB = kDefaultGtlsMiB;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--seconds") == 0 && hasValue && parseCount(argv[i + 1], seconds)) {
            ++i;
        } else if (std::strcmp(argv[i], "--connects") == 0 && hasValue && parseCount(argv[i + 1], connects)) {
            ++i;
        } else if (std::strcmp(argv[i], "--gtls-mib") == 0 && hasValue && parseCount(argv[i + 1], gtlsMiB)) {
            ++i;
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--connects N] [--gtls-mib N]\n", argv[0]);
            return 2;
        }
    }
    // The client logs several lines per send; the figures are for the data
    // path, not for formatting log lines.
    nalo::androidlog::setMinPriority(ANDROID_LOG_SILENT);

    nalo::certgen::TempDirectory dir("nalo-client-bench");
    const nalo::certgen::CertificateSet certs = nalo::bench::trustedCertificates(dir);
    const std::unique_ptr<nalo::tools::MediaServer> server =
        nalo::bench::startMediaServer("client_bench", nalo::bench::mediaServerOptions(certs));
    if (!server) return 1;
    const auto duration = std::chrono::milliseconds(seconds * 1000);

    // The library prints a mark on stdout for every send; the figures are
    // collected here and written to stderr at the end, so
    // `client_bench >/dev/null` shows them alone.
    std::string report;
    auto line = [&report](const char* format, auto... values) {
        char text[512];
        std::snprintf(text, sizeof text, format, values...);
        report += text;
        report += '\n';
    };
    int failures = 0;
    double bestVideo = 0;
    for (size_t frameBytes : kFrameSizes) {
        const nalo::bench::EchoThroughput video =
            nalo::bench::measureVideoEcho(server->port(), frameBytes, duration);
        if (video.ok) {
            line("vid_ echo, %4zu KiB frames   %8.1f MB/s each way (%llu frames, %.2f s, echo intact)",
                 frameBytes / 1024, video.megabytesPerSecond,
                 static_cast<unsigned long long>(video.framesSent), video.seconds);
            bestVideo = std::max(bestVideo, video.megabytesPerSecond);
        } else {
            line("vid_ echo, %4zu KiB frames   FAILED: %s", frameBytes / 1024, video.error.c_str());
            ++failures;
        }
    }

    const nalo::bench::ImuUnderLoad imu =
        nalo::bench::measureImuUnderVideo(server->port(), kImuPerSecond, kSaturatingFrameBytes, duration);
    if (imu.ok) {
        line("imu_ 64 B at %u Hz under vid_ p50 %.2f ms, p99 %.2f ms (%llu/%llu echoed; vid_ %.1f MB/s "
             "meanwhile)",
             kImuPerSecond, nalo::bench::percentile(imu.roundTripMs, 0.50),
             nalo::bench::percentile(imu.roundTripMs, 0.99),
             static_cast<unsigned long long>(imu.samplesEchoed),
             static_cast<unsigned long long>(imu.samplesSent), imu.videoMegabytesPerSecond);
    } else {
        line("imu_ under vid_               FAILED: %s", imu.error.c_str());
        ++failures;
    }

    // Logging at a high send rate: the client's prescribed lines to the
    // default sink against the same run silenced.
    const nalo::bench::LoggingCost logging =
        nalo::bench::measureLoggingCost(server->port(), kLoggedSendsPerSecond, duration, kLoggingPairs);
    if (logging.ok) {
        line("logging at %u sends/s: process CPU %.1f us/send logged vs %.1f us/send silent (median); share "
             "of CPU "
             "spent logging min %.3f, median %.3f over %zu pairs (%llu sends in %.1f s)",
             kLoggedSendsPerSecond, 1e6 * nalo::bench::percentile(logging.cpuSecondsLogging, 0.5),
             1e6 * nalo::bench::percentile(logging.cpuSecondsSilent, 0.5),
             nalo::bench::percentile(logging.overhead, 0.0), nalo::bench::percentile(logging.overhead, 0.5),
             logging.overhead.size(), static_cast<unsigned long long>(logging.sends), logging.seconds);
    } else {
        line("logging cost                  FAILED: %s", logging.error.c_str());
        ++failures;
    }

    const nalo::bench::ConnectTiming connect = nalo::bench::measureConnect(server->port(), connects);
    if (connect.ok) {
        line("connect to isConnected        p50 %.2f ms, p99 %.2f ms, min %.2f ms (%zu connects)",
             nalo::bench::percentile(connect.connectMs, 0.50),
             nalo::bench::percentile(connect.connectMs, 0.99),
             nalo::bench::percentile(connect.connectMs, 0.0), connect.connectMs.size());
        line("initialize (runtime, trust)   %.1f ms", connect.initializeMs);
    } else {
        line("connect to isConnected        FAILED: %s", connect.error.c_str());
        ++failures;
    }
    server->stop();

    const nalo::bench::DownloadResult download =
        nalo::bench::runGtlsDownload(dir.path(), certs.keyFile, certs.certFile, gtlsMiB * 1024 * 1024);
    if (download.ok) {
        const double gtls =
            static_cast<double>(download.bytes) / (1024.0 * 1024.0) / download.elapsed.count();
        line("raw ngtcp2 (gtlsclient <- gtlsserver) %zu MiB in %.2f s (incl. start-up): %.1f MB/s", gtlsMiB,
             download.elapsed.count(), gtls);
        if (bestVideo > 0) line("ratio best vid_ echo / raw ngtcp2 download: %.2f", bestVideo / gtls);
    } else {
        line("raw ngtcp2 (gtlsclient <- gtlsserver) unavailable: %s", download.error.c_str());
    }

    std::fflush(stdout);
    std::fprintf(stderr, "\n1 MB = 2^20 bytes; loopback, one process for client and server\n%s",
                 report.c_str());
    return failures == 0 ? 0 : 1;
}
