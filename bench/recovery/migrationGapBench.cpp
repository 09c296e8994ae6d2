// migration_bench: time a connection loses when it moves to another local
// address mid-stream. A client streams "imu_" samples at 1 kHz beside a
// steady "vid_" flow to the sample media server on loopback and moves,
// again and again, between 127.0.0.1 and 127.0.0.2 (new ports each time).
// For every move it takes the largest gap between two "imu_" echoes in the
// second after the move, and as the reference the largest gap in the
// second before it (same connection, same load, same window length), then
// prints min and median of both and their ratio.
//
//   migration_bench [--moves N]
//
// Figures only (on stderr); nothing is asserted.
#include "bench/common/benchServer.h"
#include "platform/androidlog/naloLogSink.h"
#include "quicclient/client/NaloQuicClient.h"
#include "tools/common/numberText.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDefaultMoves = 10;
constexpr auto kImuPeriod = std::chrono::microseconds(1000);
constexpr size_t kImuBytes = 64;
// A modest video flow (64 KiB frames at 60 frames/s, about 4 MB/s): the
// move happens with data in flight on both channels.
constexpr size_t kFrameBytes = 64 * 1024;
constexpr auto kFramePeriod = std::chrono::microseconds(16667);
constexpr auto kBefore = std::chrono::milliseconds(1000); // reference window
constexpr auto kAfter = std::chrono::milliseconds(1000);  // window after a move
constexpr auto kConnectTimeout = std::chrono::seconds(10);

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double minimum(const std::vector<double>& v)
{
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// Arrival times of the "imu_" echoes, filled on the transport's threads.
class Arrivals {
public:
    void add()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        times_.push_back(Clock::now());
    }
    // The largest gap between consecutive arrivals within [from, to], the
    // window's edges counting as arrivals (so silence up to an edge counts).
    double largestGapMs(Clock::time_point from, Clock::time_point to)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Clock::time_point last = from;
        Clock::duration largest{};
        for (const auto t : times_) {
            if (t < from) continue;
            if (t > to) break;
            largest = std::max(largest, t - last);
            last = t;
        }
        return ms(std::max(largest, to - last));
    }

private:
    std::mutex mutex_;
    std::vector<Clock::time_point> times_;
};

bool parseCount(const char* text, size_t& out)
{
    unsigned long long value = 0;
    if (!nalo::tools::parseUnsigned(text, 1, 1000, value)) return false;
    out = static_cast<size_t>(value);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    size_t moves = kDefaultMoves;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--moves") == 0 && i + 1 < argc && parseCount(argv[i + 1], moves)) {
            ++i;
        } else {
            std::fprintf(stderr, "usage: %s [--moves N]\n", argv[0]);
            return 2;
        }
    }
    nalo::androidlog::setMinPriority(ANDROID_LOG_SILENT);
    nalo::certgen::TempDirectory dir("nalo-migration-bench");
    const nalo::certgen::CertificateSet certs = nalo::bench::trustedCertificates(dir);
    const std::unique_ptr<nalo::tools::MediaServer> server =
        nalo::bench::startMediaServer("migration_bench", nalo::bench::mediaServerOptions(certs));
    if (!server) return 1;

    Arrivals arrivals;
    auto client = std::make_unique<quicclient::client::NaloQuicClient>("", "", true, 0);
    client->setClientAsKinect();
    if (!client->initialize()) return 1;
    client->registerCallback("imu_", [&arrivals](unsigned char*, unsigned long length) {
        // One arrival per whole sample (a delivery may carry several).
        for (unsigned long n = 0; n + kImuBytes <= length; n += kImuBytes) arrivals.add();
    });
    client->registerCallback("vid_", [](unsigned char*, unsigned long) {});
    const auto connectStart = Clock::now();
    if (!client->connect("127.0.0.1", server->port())) return 1;
    while (!client->isConnected()) {
        if (Clock::now() - connectStart > kConnectTimeout) {
            std::fprintf(stderr, "migration_bench: not connected\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!client->openStream("vid_") || !client->openStream("imu_")) return 1;

    const std::vector<uint8_t> frame(kFrameBytes, 0x5a);
    const std::vector<uint8_t> sample(kImuBytes, 0x42);
    auto nextImu = Clock::now(), nextFrame = Clock::now();
    // Streams (from this thread, as the channel calls require) until `until`.
    auto streamUntil = [&](Clock::time_point until) {
        while (Clock::now() < until) {
            const auto now = Clock::now();
            if (now >= nextImu) {
                client->send(sample.data(), sample.size(), 0, "imu_");
                nextImu = std::max(nextImu + kImuPeriod, now);
            }
            if (now >= nextFrame) {
                client->send(frame.data(), frame.size(), 0, "vid_");
                nextFrame = std::max(nextFrame + kFramePeriod, now);
            }
            std::this_thread::sleep_until(std::min({nextImu, nextFrame, until}));
        }
    };

    streamUntil(Clock::now() + std::chrono::seconds(1)); // warm up
    std::vector<double> moveGaps, referenceGaps, moveCallMs;
    size_t refused = 0;
    for (size_t i = 0; i < moves; ++i) {
        streamUntil(Clock::now() + kBefore);
        const auto moveAt = Clock::now();
        const bool moved = client->rebind(i % 2 == 0 ? "127.0.0.2" : "127.0.0.1");
        moveCallMs.push_back(ms(Clock::now() - moveAt));
        streamUntil(moveAt + kAfter);
        if (!moved) {
            ++refused;
            continue;
        }
        referenceGaps.push_back(arrivals.largestGapMs(moveAt - kBefore, moveAt));
        moveGaps.push_back(arrivals.largestGapMs(moveAt, moveAt + kAfter));
    }
    const bool connected = client->isConnected();
    client.reset();
    server->stop();

    std::fprintf(stderr,
                 "migration_bench: %zu moves between 127.0.0.1 and 127.0.0.2 (%zu refused), imu_ at 1 kHz "
                 "beside vid_ at about %.1f MB/s, loopback\n",
                 moves, refused, static_cast<double>(kFrameBytes) * 60 / 1e6);
    if (moveGaps.empty()) {
        std::fprintf(stderr, "no move was accepted\n");
        return 1;
    }
    std::fprintf(stderr, "largest imu_ echo gap, 1 s after a move     min %7.2f ms  median %7.2f ms\n",
                 minimum(moveGaps), median(moveGaps));
    std::fprintf(stderr, "largest imu_ echo gap, 1 s before (ref)     min %7.2f ms  median %7.2f ms\n",
                 minimum(referenceGaps), median(referenceGaps));
    std::fprintf(stderr, "ratio of medians (move / reference)         %.2f\n",
                 median(referenceGaps) > 0 ? median(moveGaps) / median(referenceGaps) : 0.0);
    std::fprintf(stderr, "rebind() call itself                        min %7.2f ms  median %7.2f ms\n",
                 minimum(moveCallMs), median(moveCallMs));
    std::fprintf(stderr, "connection still up after every move: %s\n", connected ? "yes" : "NO");
    return connected ? 0 : 1;
}
