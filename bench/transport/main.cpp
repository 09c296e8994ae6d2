// transport_bench: loopback throughput and latency of our QUIC transport,
// next to Debian's ngtcp2 example peers and a TCP ping-pong.
//
//   transport_bench [--bytes N] [--messages N]
#include "bench/transport/quicBench.h"
#include "bench/transport/referenceBench.h"
#include "tools/certgen/certgen.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Defaults: large enough that start-up costs fade, small enough for seconds.
constexpr size_t kDefaultBulkBytes = 64 * 1024 * 1024;
// Each message is one timed round trip, so this is also the number of samples the percentiles are
// taken from.
constexpr size_t kDefaultMessages = 5000;
constexpr size_t kMessageBytes = 64;

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index =
        std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

// A megabyte is 1024 * 1024 bytes here: 64 MiB in 0.5 s gives 128. An elapsed time of zero gives 0
// instead of a division by zero.
double megabytesPerSecond(size_t bytes, std::chrono::duration<double> elapsed)
{
    return elapsed.count() > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / elapsed.count() : 0;
}

bool parseSize(const char* text, size_t& out)
{
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // Refuses text without digits, text with anything after the number ("64k" stops at the k) and
    // zero. out is written only on success.
    if (end == text || *end != '\0' || value == 0) return false;
    out = static_cast<size_t>(value);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    size_t bulkBytes = kDefaultBulkBytes;
    size_t messages = kDefaultMessages;
    // An option without a value or with an unusable one falls through to the usage text and exit
    // code 2. When an option is repeated, the last value wins.
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--bytes") == 0 && hasValue && parseSize(argv[i + 1], bulkBytes)) {
            ++i;
        } else if (std::strcmp(argv[i], "--messages") == 0 && hasValue && parseSize(argv[i + 1], messages)) {
            ++i;
        } else {
            std::fprintf(stderr, "usage: %s [--bytes N] [--messages N]\n", argv[0]);
            return 2;
        }
    }

    // Declared ahead of the runs, so the directory outlives the benches that are handed file paths
    // from it.
    nalo::certgen::TempDirectory dir("nalo-transport-bench");
    const nalo::certgen::CertificateSet certs = nalo::certgen::generateCaSigned(dir.path());

    nalo::bench::QuicBenchOptions options;
    options.certFile = certs.certFile;
    options.keyFile = certs.keyFile;
    options.caFile = certs.caCertFile;
    options.bulkBytes = bulkBytes;
    options.messageBytes = kMessageBytes;
    options.messages = messages;
    nalo::bench::BulkResult bulk;
    nalo::bench::PingPongResult pingPong;
    nalo::bench::runQuicBench(options, bulk, pingPong);

    const nalo::bench::DownloadResult download =
        nalo::bench::runGtlsDownload(dir.path(), certs.keyFile, certs.certFile, bulkBytes);
    std::string tcpError;
    const std::vector<double> tcp = nalo::bench::runTcpPingPong(kMessageBytes, messages, tcpError);

    // Only the two QUIC runs count as failures. A missing gtls peer or a failed TCP run is
    // printed, but leaves the exit code alone.
    int failures = 0;
    const double ourMBps = bulk.ok ? megabytesPerSecond(bulk.bytes, bulk.elapsed) : 0;
    if (bulk.ok) {
        std::printf(
            "quic bulk echo      %zu bytes each way in %.3f s: %.1f MB/s each way (%.1f MB/s both ways)\n",
            bulk.bytes, bulk.elapsed.count(), ourMBps, 2 * ourMBps);
    } else {
        std::printf("quic bulk echo      FAILED: %s\n", bulk.error.c_str());
        ++failures;
    }
    const double gtlsMBps = download.ok ? megabytesPerSecond(download.bytes, download.elapsed) : 0;
    if (download.ok) {
        std::printf("gtls download       %zu bytes in %.3f s (incl. start-up): %.1f MB/s\n", download.bytes,
                    download.elapsed.count(), gtlsMBps);
    } else {
        std::printf("gtls download       unavailable: %s\n", download.error.c_str());
    }
    // Computed before ok is checked; with no samples percentile() gives 0, and that value is not
    // printed.
    const double ourP50 = percentile(pingPong.roundTripsUs, 0.50);
    const double ourP99 = percentile(pingPong.roundTripsUs, 0.99);
    if (pingPong.ok) {
        std::printf("quic ping-pong      %zu x %zu B: p50 %.1f us, p99 %.1f us\n",
                    pingPong.roundTripsUs.size(), kMessageBytes, ourP50, ourP99);
    } else {
        std::printf("quic ping-pong      FAILED: %s\n", pingPong.error.c_str());
        ++failures;
    }
    const double tcpP50 = percentile(tcp, 0.50);
    const double tcpP99 = percentile(tcp, 0.99);
    if (tcpError.empty()) {
        std::printf("tcp ping-pong       %zu x %zu B: p50 %.1f us, p99 %.1f us\n", tcp.size(), kMessageBytes,
                    tcpP50, tcpP99);
    } else {
        std::printf("tcp ping-pong       FAILED: %s\n", tcpError.c_str());
    }
    // ourMBps is the speed of one direction, which is what a one-way download can be set against.
    if (bulk.ok && download.ok && gtlsMBps > 0) {
        std::printf("ratio quic bulk / gtls download: %.2f\n", ourMBps / gtlsMBps);
    }
    // Checking p50 is enough to protect both divisions: p99 comes from the same sorted samples and
    // cannot be smaller than p50.
    if (pingPong.ok && tcpError.empty() && tcpP50 > 0) {
        std::printf("ratio quic / tcp round trip: p50 %.2f, p99 %.2f\n", ourP50 / tcpP50, ourP99 / tcpP99);
    }
    return failures == 0 ? 0 : 1;
}
