// encoder_rate_bench: a video encoder through a link whose rate falls and
// recovers (20 Mbit/s, then 5, then 20 again; 50 ms RTT), in the same run
// two ways: "adaptive" follows setTargetRateCallback and sends each frame
// with a maximum age (sendFrame); "fixed" sends 20 Mbit/s worth of frames
// with the plain send. The media server in this process echoes "vid_".
//
//   encoder_rate_bench [--seconds N] [--repeat N] [--realtime yes|no]
//
// --seconds is each phase's length. Per phase (by a frame's send time for
// latency, by the echo's arrival for goodput), min / median over the
// repeats: a frame's delivery latency (send to the end of its echo, over
// the base RTT) p50 / p99, goodput as a share of the phase's link rate, and
// frames expired.
#include "bench/client/clientBench.h"
#include "bench/common/benchServer.h"
#include "bench/link/linkBenchShared.h"
#include "platform/androidlog/naloLogSink.h"
#include "quicclient/client/NaloQuicClient.h"
#include "tools/common/numberText.h"
#include "tools/linkemu/linkEmulator.h"
#include "tools/linkemu/linkProfiles.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using nalo::bench::percentile;
using Clock = std::chrono::steady_clock;
using quicclient::client::NaloQuicClient;

constexpr double kHighBitsPerSecond = 20e6;
constexpr double kLowBitsPerSecond = 5e6;
constexpr double kPhaseRates[] = {kHighBitsPerSecond, kLowBitsPerSecond, kHighBitsPerSecond};
constexpr size_t kPhases = sizeof kPhaseRates / sizeof kPhaseRates[0];
constexpr double kLinkRttMs = 50;
constexpr double kLinkQueueMs = 100;
constexpr double kFramesPerSecond = 30;
// A frame is worth sending for about three frame intervals: later, the
// next frame has replaced it on the screen.
constexpr uint32_t kFrameMaxAgeMs = 100;
// What the adaptive encoder aims at before the first telling, and the
// smallest frame it makes (a frame must carry its header and some picture).
constexpr double kStartBitsPerSecond = 2e6;
constexpr size_t kMinFrameBytes = 1024;
// Bounds the wait for the echoes of the last frames after the run.
constexpr std::chrono::seconds kDrainTimeout{20};
constexpr std::chrono::seconds kConnectTimeout{10};

// Each frame starts with its send time and its length, so the echo (whole
// frames, in order) is read back frame by frame.
struct FrameHeader {
    int64_t sentNs;
    uint32_t bytes;
};

// The shortest phase a run accepts: a few round trips, for a smoke run.
constexpr double kMinPhaseSeconds = 0.2;

struct Options : nalo::bench::RunOptions {
    Options() { seconds = 4; }
};

bool parseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!nalo::bench::parseRunOption(argv[i], argv[i + 1], kMinPhaseSeconds, o)) return false;
    }
    return argc % 2 == 1;
}

// Reads the echoed byte stream back into frames: the arrival of each
// frame's last byte.
class EchoReader {
public:
    struct Arrival {
        int64_t sentNs, arrivedNs;
        uint32_t bytes;
    };
    void add(const unsigned char* data, size_t length)
    {
        const int64_t now = Clock::now().time_since_epoch().count();
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t at = 0; at < length;) {
            if (headerHave_ < sizeof header_) {
                const size_t take = std::min(sizeof header_ - headerHave_, length - at);
                std::memcpy(reinterpret_cast<unsigned char*>(&header_) + headerHave_, data + at, take);
                headerHave_ += take;
                at += take;
                bodyLeft_ = headerHave_ == sizeof header_ ? header_.bytes - sizeof header_ : 0;
            } else {
                const size_t take = std::min(bodyLeft_, length - at);
                bodyLeft_ -= take;
                at += take;
            }
            if (headerHave_ == sizeof header_ && bodyLeft_ == 0) {
                arrivals_.push_back({header_.sentNs, now, header_.bytes});
                headerHave_ = 0;
            }
        }
    }
    std::vector<Arrival> arrivals()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }

private:
    std::mutex mutex_;
    FrameHeader header_{};
    size_t headerHave_ = 0, bodyLeft_ = 0;
    std::vector<Arrival> arrivals_;
};

struct PhaseFigures {
    nalo::bench::Figure p50, p99, goodput, expired;
};

bool runOnce(uint16_t serverPort, const Options& options, bool adaptive, PhaseFigures (&figures)[kPhases],
             std::string& error)
{
    nalo::linkemu::LinkShape shape;
    shape.rateBitsPerSecond = kPhaseRates[0];
    shape.rttMs = kLinkRttMs;
    shape.queueMs = kLinkQueueMs;
    nalo::linkemu::LinkEmulator link(serverPort, nalo::linkemu::makeProfile(shape));
    const auto echo = std::make_shared<EchoReader>();
    std::atomic<uint64_t> target{static_cast<uint64_t>(kStartBitsPerSecond)};
    std::vector<std::atomic<uint64_t>> expiredInPhase(kPhases);
    std::atomic<size_t> phaseNow{0};
    {
        NaloQuicClient client("", "", true, 0);
        client.setClientAsPlayer();
        client.setRealtimeMode(options.realtime);
        if (!client.initialize()) {
            error = "initialize() failed";
            return false;
        }
        client.registerCallback("vid_", [echo](unsigned char* d, unsigned long n) { echo->add(d, n); });
        if (adaptive) {
            client.setTargetRateCallback([&target](uint64_t bps) { target.store(bps); });
            client.setFrameExpiredCallback(
                "vid_", [&](const std::string&, size_t) { expiredInPhase[phaseNow.load()].fetch_add(1); });
        }
        if (!client.connect("127.0.0.1", link.port()) ||
            !client.waitConnected(kConnectTimeout.count() * 1000) || !client.openStream("vid_")) {
            error = "could not connect through the link and open vid_";
            return false;
        }
        const auto phaseLength =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
        const auto interval =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / kFramesPerSecond));
        const auto start = Clock::now();
        std::vector<unsigned char> frame;
        auto next = start;
        for (size_t phase = 0; phase < kPhases; ++phase) {
            phaseNow.store(phase);
            if (phase > 0) link.setRate(kPhaseRates[phase]);
            const auto phaseEnd = start + phaseLength * static_cast<int>(phase + 1);
            while (next < phaseEnd) {
                std::this_thread::sleep_until(next); // the encoder's frame clock, not a wait on the library
                const double bitsPerSecond = adaptive ? double(target.load()) : kHighBitsPerSecond;
                const size_t bytes =
                    std::max(kMinFrameBytes, static_cast<size_t>(bitsPerSecond / kFramesPerSecond / 8));
                frame.assign(bytes, static_cast<unsigned char>(phase));
                const FrameHeader header{Clock::now().time_since_epoch().count(),
                                         static_cast<uint32_t>(bytes)};
                std::memcpy(frame.data(), &header, sizeof header);
                if (adaptive) {
                    client.sendFrame("vid_", frame.data(), frame.size(), kFrameMaxAgeMs);
                } else {
                    client.send(frame.data(), frame.size(), 0, "vid_");
                }
                next += interval;
            }
        }
        // The last frames' echoes, within a bound.
        const auto drainEnd = Clock::now() + kDrainTimeout;
        while (client.pendingBytes("vid_") > 0 && Clock::now() < drainEnd) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(2 * kLinkRttMs)));
        client.setTargetRateCallback({});
        client.setFrameExpiredCallback("vid_", {});
    }
    const std::vector<EchoReader::Arrival> arrivals = echo->arrivals();
    if (arrivals.empty()) {
        error = "no frame came back";
        return false;
    }
    // Phases by the first frame's send time.
    const int64_t startNs = arrivals.front().sentNs;
    const double phaseNs = options.seconds * 1e9;
    std::vector<double> latency[kPhases];
    double bytesIn[kPhases] = {};
    for (const auto& a : arrivals) {
        const auto sentPhase =
            std::min(kPhases - 1, static_cast<size_t>(double(a.sentNs - startNs) / phaseNs));
        latency[sentPhase].push_back(double(a.arrivedNs - a.sentNs) / 1e6 - kLinkRttMs);
        const double arrivedAt = double(a.arrivedNs - startNs) / phaseNs;
        if (arrivedAt < double(kPhases)) bytesIn[static_cast<size_t>(arrivedAt)] += a.bytes;
    }
    for (size_t p = 0; p < kPhases; ++p) {
        if (latency[p].empty()) {
            error = "no frame of phase " + std::to_string(p + 1) + " came back";
            return false;
        }
        figures[p].p50.add(percentile(latency[p], 0.50));
        figures[p].p99.add(percentile(latency[p], 0.99));
        figures[p].goodput.add(bytesIn[p] * 8 / options.seconds / kPhaseRates[p]);
        figures[p].expired.add(double(expiredInPhase[p].load()));
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--seconds N] [--repeat N] [--realtime yes|no]\n", argv[0]);
        return 2;
    }
    nalo::androidlog::setMinPriority(ANDROID_LOG_SILENT); // the figures are for the data path
    NaloQuicClient::setPrintSink([](const char*) {});     // and the client's progress prints with them
    nalo::certgen::TempDirectory dir("nalo-encoder-rate-bench");
    const nalo::certgen::CertificateSet certs = nalo::bench::trustedCertificates(dir);
    nalo::tools::MediaServerOptions serverOptions = nalo::bench::mediaServerOptions(certs);
    serverOptions.realtime = options.realtime;
    const std::unique_ptr<nalo::tools::MediaServer> server =
        nalo::bench::startMediaServer("encoder_rate_bench", serverOptions);
    if (!server) return 1;

    int failures = 0;
    PhaseFigures byMode[2][kPhases]; // [0] fixed, [1] adaptive
    for (size_t r = 0; r < options.repeat; ++r) {
        for (const bool adaptive : {false, true}) {
            std::string error;
            if (!runOnce(server->port(), options, adaptive, byMode[adaptive ? 1 : 0], error)) {
                std::fprintf(stderr, "%s run failed: %s\n", adaptive ? "adaptive" : "fixed", error.c_str());
                ++failures;
            }
        }
    }
    server->stop();
    nalo::bench::Report report;
    report.line("vid_ at %.0f fps through 20 -> 5 -> 20 Mbit/s, %.1f s each, RTT %.0f ms, %s; %zu runs "
                "(min / median):",
                kFramesPerSecond, options.seconds, kLinkRttMs, options.realtime ? "realtime mode" : "CUBIC",
                options.repeat);
    report.line("  %-9s %-5s %-23s %-23s %-15s %s", "encoder", "phase", "latency over base p50", "p99 (ms)",
                "goodput/link", "expired");
    for (int m = 0; m < 2; ++m) {
        for (size_t p = 0; p < kPhases; ++p) {
            const PhaseFigures& f = byMode[m][p];
            if (f.p99.values.empty()) continue;
            report.line("  %-9s %zu@%-3.0f %9.1f / %-9.1f   %9.1f / %-9.1f   %.2f / %-7.2f  %.0f / %.0f",
                        m ? "adaptive" : "fixed", p + 1, kPhaseRates[p] / 1e6, f.p50.min(), f.p50.median(),
                        f.p99.min(), f.p99.median(), f.goodput.min(), f.goodput.median(), f.expired.min(),
                        f.expired.median());
        }
    }
    for (size_t p = 0; p < kPhases; ++p) {
        const double fixed = byMode[0][p].p99.values.empty() ? 0 : byMode[0][p].p99.median();
        const double adaptive = byMode[1][p].p99.values.empty() ? 0 : byMode[1][p].p99.median();
        report.line("  phase %zu adaptive / fixed p99 over base (median): %.2f", p + 1,
                    fixed > 0 ? adaptive / fixed : 0);
    }
    std::fprintf(stderr, "\n=== encoder_rate_bench summary ===\n%s", report.text().c_str());
    return failures == 0 ? 0 : 1;
}
