// kernel_link_bench: our client against the sample media server through a
// kernel-level emulated link between two network namespaces (see
// netnsLink.h), next to the kernel's TCP CUBIC and TCP BBR through the same
// link in the same run. Needs root, iproute2, vde2 and ping.
//
//   kernel_link_bench [--profile NAME[,NAME...]] [--cc cubic,bbr,realtime] [--seconds N] [--repeat N]
//                     [--loss-burst N]
//
// --loss-burst N makes each profile's losses come in bursts of N packets on
// average (wirefilter's Gilbert model) at the same mean loss rate.
// Each profile: the link is checked first (idle round trip by ping, rate by
// a UDP echo blast), then every repeat measures, in turn, a TCP bulk echo
// with CUBIC and with BBR, our client's "vid_" echo with each --cc, and
// "imu_" round trips at 1,000 samples/s while "vid_" saturates the link.
// Goodput is the echoed rate each way over the link rate; every figure is
// also printed as a ratio to TCP BBR's from the same repeat; min / median
// over the repeats. The QUIC congestion controller is the process's global
// setting (QUIC_PARAM_GLOBAL_SETTINGS) on both ends: the client here, the
// server in its own process in the server namespace, one per controller.
// "realtime" is the client library's realtime mode against the media
// server's realtime option (BBR and the short queue on both ends).
#include "bench/client/clientBench.h"
#include "bench/link/echoPeers.h"
#include "bench/link/kernelLinkShape.h"
#include "bench/link/linkBenchShared.h"
#include "bench/link/netnsLink.h"
#include "msquic.h"
#include "platform/androidlog/naloLogSink.h"
#include "streamSession.h"
#include "tests/support/peerProcess.h"
#include "tools/certgen/certgen.h"
#include "tools/common/argParser.h"
#include "tools/common/numberText.h"
#include "tools/common/stopSignals.h"
#include "tools/mediaserver/mediaServer.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nalo::bench::KernelLinkShape;
using nalo::bench::NetnsLink;

// Ports inside the server namespace, which holds nothing else.
constexpr uint16_t kTcpCubicPort = 7101;
constexpr uint16_t kTcpBbrPort = 7102;
constexpr uint16_t kUdpEchoPort = 7103;
constexpr uint16_t kFirstQuicPort = 7110; // one per QUIC congestion controller
// The checks before the figures.
constexpr int kPingCount = 10;
constexpr double kBlastSeconds = 2;
// "imu_" samples per second while "vid_" saturates, as a phone's motion
// sensor sends them.
constexpr unsigned kImuPerSecond = 1000;
constexpr size_t kVideoFrameBytes = 64 * 1024;
// A server process starts in well under a second; this bounds a broken one.
constexpr auto kServerStartTimeout = 20s;
constexpr auto kServerPoll = 20ms;
constexpr const char* kReadyLine = "kernel_link_bench server ready";

struct Options {
    std::vector<std::string> profiles;
    std::vector<std::string> algorithms{"cubic", "bbr"};
    double seconds = 8;
    size_t repeat = 3;
    double meanLossBurst = 0; // 0: each profile's losses are independent
};

std::string profileNames()
{
    std::string names;
    for (const KernelLinkShape& link : nalo::bench::kernelLinkProfiles())
        names += (names.empty() ? "" : ",") + link.name;
    return names;
}

nalo::tools::ArgParser optionParser()
{
    return nalo::tools::ArgParser(
        "kernel_link_bench", "kernel_link_bench [options]",
        "Our client and the kernel's TCP CUBIC and BBR through one emulated link between two network "
        "namespaces (needs root and vde2).",
        {{"profile", "NAME[,NAME...]", "links to measure", profileNames()},
         {"cc", "cubic,bbr,realtime",
          "our client's congestion controllers (realtime: the library's realtime mode on both ends)",
          "cubic,bbr"},
         {"seconds", "N", "length of each measurement", "8"},
         {"repeat", "N", "repeats of every measurement (min / median)", "3"},
         {"loss-burst", "N", "losses in bursts of N packets on average, at the same loss rate", ""}});
}

bool parseOptions(int argc, char** argv, Options& o, std::string* error)
{
    nalo::tools::ArgParser parser = optionParser();
    if (!parser.parse(std::vector<std::string>(argv + 1, argv + argc), 0, 0, error)) return false;
    if (parser.helpRequested()) {
        *error = parser.usage();
        return false;
    }
    o.profiles = nalo::bench::splitList(parser.value("profile"));
    for (const std::string& p : o.profiles) {
        if (!nalo::bench::findKernelLink(p)) {
            *error = "unknown profile " + p + " (" + profileNames() + ")";
            return false;
        }
    }
    o.algorithms = nalo::bench::splitList(parser.value("cc"));
    for (const std::string& a : o.algorithms) {
        if (a != "cubic" && a != "bbr" && a != "realtime") {
            *error = "--cc takes cubic, bbr and realtime, not " + a;
            return false;
        }
    }
    unsigned long long repeat = 0;
    if (!parser.number("seconds", 1, 120, o.seconds, error) ||
        !parser.integer("repeat", 1, 20, repeat, error))
        return false;
    o.repeat = static_cast<size_t>(repeat);
    if (parser.has("loss-burst") && !parser.number("loss-burst", 1, 100, o.meanLossBurst, error))
        return false;
    if (o.algorithms.empty()) *error = "--cc names no controller";
    return !o.algorithms.empty();
}

// The API table for the life of the program.
class ProcessApi {
public:
    ProcessApi()
    {
        if (QUIC_FAILED(MsQuicOpen2(&api_))) api_ = nullptr;
    }
    ~ProcessApi()
    {
        if (api_ != nullptr) MsQuicClose(api_);
    }
    ProcessApi(const ProcessApi&) = delete;
    ProcessApi& operator=(const ProcessApi&) = delete;
    const QUIC_API_TABLE* get() const { return api_; }

private:
    const QUIC_API_TABLE* api_ = nullptr;
};

// --serve CC CERT KEY QUIC_PORT with-echo|quic-only: the server side, run in
// the server namespace: the media server with CC as the process's
// controller and, in one of them, the kernel references' echo servers.
// Runs until SIGTERM.
int serve(const std::string& cc, const std::string& cert, const std::string& key, uint16_t quicPort,
          bool withEcho)
{
    const sigset_t stopSignals = nalo::tools::blockStopSignals();
    nalo::androidlog::setMinPriority(ANDROID_LOG_SILENT);
    ProcessApi api;
    if (api.get() == nullptr || !nalo::bench::selectCongestionControl(api.get(), cc)) {
        std::fprintf(stderr, "serve: the transport refused %s\n", cc.c_str());
        return 1;
    }
    nalo::tools::MediaServerOptions options;
    options.bindAddress = NetnsLink::kServerAddress;
    options.port = quicPort;
    options.certFile = cert;
    options.keyFile = key;
    options.realtime = cc == "realtime";
    nalo::tools::MediaServer server(options);
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "serve: the media server did not start: %s\n", error.c_str());
        return 1;
    }
    nalo::bench::EchoServers echo;
    if (withEcho && !echo.start(NetnsLink::kServerAddress, {{"cubic", kTcpCubicPort}, {"bbr", kTcpBbrPort}},
                                kUdpEchoPort, &error)) {
        std::fprintf(stderr, "serve: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", kReadyLine);
    std::fflush(stdout);
    nalo::tools::waitForStopSignal(stopSignals);
    return 0;
}

// One row of the table: goodput (share of the link) and its ratio to TCP
// BBR's in the same repeat; for our client also "imu_" under "vid_".
struct Row {
    nalo::bench::Figure goodput, ratio;
    nalo::bench::Figure imuP50, imuP99, imuVideoGoodput, imuVideoRatio;
    bool hasImu = false;
    std::vector<std::string> failures; // runs that ended early, with why
};

// The server processes, one per QUIC controller, in the server namespace.
class ServerSide {
public:
    bool start(const NetnsLink& link, const std::string& self, const std::vector<std::string>& algorithms,
               const nalo::certgen::CertificateSet& certs, const std::string& logDir, std::string* error)
    {
        for (size_t i = 0; i < algorithms.size(); ++i) {
            const uint16_t port = static_cast<uint16_t>(kFirstQuicPort + i);
            const std::string log = logDir + "/server-" + algorithms[i] + ".log";
            try {
                processes_.push_back(std::make_unique<nalo::testsupport::PeerProcess>(
                    NetnsLink::ipProgram(),
                    link.inServerSide(self, {"--serve", algorithms[i], certs.certFile, certs.keyFile,
                                             std::to_string(port), i == 0 ? "with-echo" : "quic-only"}),
                    log));
            } catch (const std::exception& e) {
                *error = e.what();
                return false;
            }
            nalo::bench::killOnSignal(processes_.back()->pid());
            ports_[algorithms[i]] = port;
            if (!waitReady(*processes_.back(), error)) return false;
        }
        return true;
    }
    ~ServerSide()
    {
        for (auto& process : processes_) {
            process->stop();
            nalo::bench::forgetOnSignal(process->pid());
        }
    }
    uint16_t port(const std::string& algorithm) const { return ports_.at(algorithm); }
    // What the server processes wrote (their transport's log lines with
    // NALO_TRANSPORT_LOG set), for a run that failed.
    std::string logs() const
    {
        std::string text;
        for (const auto& process : processes_) text += process->log();
        return text;
    }

private:
    static bool waitReady(nalo::testsupport::PeerProcess& process, std::string* error)
    {
        const auto deadline = std::chrono::steady_clock::now() + kServerStartTimeout;
        while (process.log().find(kReadyLine) == std::string::npos) {
            if (process.waitExit(0ms) || std::chrono::steady_clock::now() > deadline) {
                *error = "the server side did not start: " + process.log();
                return false;
            }
            std::this_thread::sleep_for(kServerPoll);
        }
        return true;
    }

    std::vector<std::unique_ptr<nalo::testsupport::PeerProcess>> processes_;
    std::map<std::string, uint16_t> ports_;
};

nalo::tools::StreamSessionConfig session(uint16_t port, double seconds, bool withImu, bool realtime)
{
    nalo::tools::StreamSessionConfig config;
    config.host = NetnsLink::kServerAddress;
    config.port = port;
    config.channel = "vid_";
    config.frameSize = kVideoFrameBytes;
    config.framesPerSecond = 0;
    config.withImu = withImu;
    config.imuPerSecond = kImuPerSecond;
    config.duration = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    config.realtime = realtime;
    return config;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 7 && std::string(argv[1]) == "--serve") {
        unsigned long long port = 0;
        if (!nalo::tools::parseUnsigned(argv[5], 1, 65535, port)) return 2;
        return serve(argv[2], argv[3], argv[4], static_cast<uint16_t>(port),
                     std::string(argv[6]) == "with-echo");
    }
    Options options;
    std::string optionError;
    if (!parseOptions(argc, argv, options, &optionError)) {
        std::fprintf(stderr, "%s\n", optionError.c_str());
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "kernel_link_bench: needs root (it makes network namespaces)\n");
        return 1;
    }
    for (const char* program : {"/usr/bin/wirefilter", "/usr/bin/vde_switch", "/usr/bin/ping"}) {
        if (::access(program, X_OK) != 0) {
            std::fprintf(stderr, "kernel_link_bench: %s is missing (Debian packages vde2, iputils-ping)\n",
                         program);
            return 1;
        }
    }
    std::ifstream available("/proc/sys/net/ipv4/tcp_available_congestion_control");
    const std::string controllers((std::istreambuf_iterator<char>(available)),
                                  std::istreambuf_iterator<char>());
    if (controllers.find("bbr") == std::string::npos || controllers.find("cubic") == std::string::npos) {
        std::fprintf(
            stderr,
            "kernel_link_bench: the kernel offers TCP %s; it needs cubic and bbr (modprobe tcp_bbr)\n",
            controllers.c_str());
        return 1;
    }
    // The client's own prints (its prescribed lines on stdout) would bury
    // the figures, which go to stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    // Signals first: they are blocked in every thread made from here on and
    // taken by the one that removes the link.
    nalo::bench::cleanUpOnSignals();
    nalo::bench::removeStaleNamespaces();
    nalo::androidlog::setMinPriority(ANDROID_LOG_SILENT);

    char selfPath[4096] = {};
    const ssize_t selfLength = ::readlink("/proc/self/exe", selfPath, sizeof selfPath - 1);
    if (selfLength <= 0) return 1;
    const std::string self(selfPath, static_cast<size_t>(selfLength));

    nalo::certgen::TempDirectory work("nalo-kernel-link");
    nalo::bench::removeOnSignal(work.path());
    nalo::certgen::CertOptions certOptions;
    certOptions.names = {NetnsLink::kServerAddress};
    const nalo::certgen::CertificateSet certs = nalo::certgen::generateCaSigned(work.path(), certOptions);
    ::setenv("SSL_CERT_FILE", certs.caCertFile.c_str(), 1);

    std::string error;
    std::unique_ptr<NetnsLink> link = NetnsLink::create(work.path(), &error);
    if (!link || !link->enterClientSide(&error)) {
        std::fprintf(stderr, "kernel_link_bench: %s\n", error.c_str());
        return 1;
    }
    ProcessApi api;
    if (api.get() == nullptr) {
        std::fprintf(stderr, "kernel_link_bench: the QUIC API did not open\n");
        return 1;
    }

    nalo::bench::Report report;
    auto line = [&report](const char* format, auto... values) { report.line(format, values...); };
    ServerSide servers;
    if (!servers.start(*link, self, options.algorithms, certs, work.path(), &error)) {
        std::fprintf(stderr, "kernel_link_bench: %s\n", error.c_str());
        return 1;
    }
    int failures = 0;
    for (const std::string& name : options.profiles) {
        KernelLinkShape shape = *nalo::bench::findKernelLink(name);
        shape.meanLossBurst = options.meanLossBurst;
        if (!link->shape(shape, &error)) {
            line("%s: FAILED: %s", name.c_str(), error.c_str());
            ++failures;
            continue;
        }
        std::string pingOutput;
        if (!NetnsLink::run("/usr/bin/ping",
                            {"-q", "-c", std::to_string(kPingCount), "-i", "0.2", NetnsLink::kServerAddress},
                            &pingOutput, &error)) {
            line("%s: FAILED: the link does not carry ping: %s", name.c_str(), error.c_str());
            ++failures;
            continue;
        }
        const double baseRttMs = nalo::bench::pingMinRttMs(pingOutput).value_or(shape.rttMs);
        const double blast = nalo::bench::udpEchoBitsPerSecond(NetnsLink::kServerAddress, kUdpEchoPort,
                                                               shape.rateBitsPerSecond, kBlastSeconds) /
                             shape.rateBitsPerSecond;
        line("%s (%s, %lu KB queue): idle RTT by ping %.1f ms (set %.0f); UDP echo blast %.3f of the link "
             "(loss both ways included)",
             name.c_str(), nalo::bench::describe(shape).c_str(), shape.queueBytes / 1024, baseRttMs,
             shape.rttMs, blast);

        std::map<std::string, Row> rows;
        const std::string tcpCubic = "TCP CUBIC", tcpBbr = "TCP BBR";
        for (size_t r = 0; r < options.repeat; ++r) {
            const double seconds = options.seconds;
            std::map<std::string, double> goodput;
            for (const auto& [label, cc, port] :
                 {std::tuple{tcpCubic, "cubic", kTcpCubicPort}, std::tuple{tcpBbr, "bbr", kTcpBbrPort}}) {
                const double bps =
                    nalo::bench::tcpEchoBitsPerSecond(NetnsLink::kServerAddress, port, cc, seconds, &error);
                if (bps < 0)
                    rows[label].failures.push_back(error);
                else
                    goodput[label] = bps / shape.rateBitsPerSecond;
            }
            for (const std::string& cc : options.algorithms) {
                const std::string label = "ours " + cc;
                Row& row = rows[label];
                if (!nalo::bench::selectCongestionControl(api.get(), cc)) {
                    row.failures.push_back("the transport refused " + cc);
                    continue;
                }
                const nalo::tools::StreamSessionResult video = nalo::tools::runStreamSession(
                    session(servers.port(cc), seconds, false, cc == "realtime"), nullptr);
                if (!video.ok) {
                    row.failures.push_back("vid_: " + video.error);
                    continue;
                }
                goodput[label] =
                    video.seconds > 0 ? video.bytesEchoed * 8.0 / video.seconds / shape.rateBitsPerSecond : 0;
                const nalo::tools::StreamSessionResult imu = nalo::tools::runStreamSession(
                    session(servers.port(cc), seconds, true, cc == "realtime"), nullptr);
                if (!imu.ok || imu.imuRttMs.empty()) {
                    row.failures.push_back("imu_ under vid_: " +
                                           (imu.ok ? std::string("no sample came back") : imu.error));
                    continue;
                }
                row.hasImu = true;
                row.imuP50.add(nalo::bench::percentile(imu.imuRttMs, 0.50) - baseRttMs);
                row.imuP99.add(nalo::bench::percentile(imu.imuRttMs, 0.99) - baseRttMs);
                const double videoShare =
                    imu.seconds > 0 ? imu.bytesEchoed * 8.0 / imu.seconds / shape.rateBitsPerSecond : 0;
                row.imuVideoGoodput.add(videoShare);
                if (goodput[tcpBbr] > 0) row.imuVideoRatio.add(videoShare / goodput[tcpBbr]);
            }
            for (const auto& [label, share] : goodput) {
                rows[label].goodput.add(share);
                if (goodput[tcpBbr] > 0) rows[label].ratio.add(share / goodput[tcpBbr]);
            }
        }
        std::vector<std::string> order{tcpCubic, tcpBbr};
        for (const std::string& cc : options.algorithms) order.push_back("ours " + cc);
        for (const std::string& label : order) {
            const Row& row = rows[label];
            for (const std::string& why : row.failures) {
                line("  %-10s FAILED once: %s", label.c_str(), why.c_str());
                ++failures;
            }
            if (row.goodput.values.empty()) continue;
            line("  %-10s goodput %.3f / %.3f of the link, %.2f / %.2f of TCP BBR (%zu runs)", label.c_str(),
                 row.goodput.min(), row.goodput.median(), row.ratio.min(), row.ratio.median(),
                 row.goodput.values.size());
            if (row.hasImu) {
                line("  %-10s imu_ RTT over base while vid_ saturates: p50 %.1f / %.1f ms, p99 %.1f / %.1f "
                     "ms; "
                     "vid_ beside it %.3f / %.3f of the link, %.2f / %.2f of TCP BBR (%zu runs)",
                     label.c_str(), row.imuP50.min(), row.imuP50.median(), row.imuP99.min(),
                     row.imuP99.median(), row.imuVideoGoodput.min(), row.imuVideoGoodput.median(),
                     row.imuVideoRatio.min(), row.imuVideoRatio.median(), row.imuP50.values.size());
            }
        }
    }
    if (failures > 0) std::fprintf(stderr, "\n=== the server side's output ===\n%s", servers.logs().c_str());
    std::fprintf(stderr, "\n=== kernel_link_bench summary (min / median of %zu, %.0f s each) ===\n%s",
                 options.repeat, options.seconds, report.text().c_str());
    return failures == 0 ? 0 : 1;
}
