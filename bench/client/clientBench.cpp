#include "bench/client/clientBench.h"

#include "quicclient/client/NaloQuicClient.h"
#include "streamSession.h"

#include "platform/androidlog/naloLogSink.h"

#include <algorithm>
#include <thread>

#include <sys/resource.h>

namespace nalo::bench {

namespace {

using Clock = std::chrono::steady_clock;

// isConnected has no event; a fine poll keeps the figure from being rounded
// up to the poll period (a loopback handshake takes milliseconds).
constexpr auto kConnectPoll = std::chrono::microseconds(100);
// Applies to each connect separately, counted from just before its connect() call.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr size_t kImuSampleBytes = 64; // the session's sample size

// A span of zero gives 0 instead of a division by zero. For example, 6291456 bytes in 2 s are 6
// MiB / 2 = 3.
double megabytesPerSecond(uint64_t bytes, double seconds)
{
    return seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : 0;
}

tools::StreamSessionConfig sessionConfig(uint16_t port, size_t frameBytes, std::chrono::milliseconds duration)
{
    tools::StreamSessionConfig config;
    config.host = "127.0.0.1";
    config.port = port;
    config.role = "player";
    config.channel = "vid_";
    config.frameSize = frameBytes;
    config.framesPerSecond = 0; // as fast as the echo keeps up
    config.duration = duration;
    return config;
}

// User plus system time of all threads in the process, so only the difference between two calls is
// meaningful. 1 s 500000 us of user time and 250000 us of system time give 1.75.
double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace

LoggingCost measureLoggingCost(uint16_t port, unsigned sendsPerSecond, std::chrono::milliseconds duration,
                               size_t pairs)
{
    LoggingCost out;
    constexpr size_t kSmallSendBytes = 64;
    tools::StreamSessionConfig config = sessionConfig(port, kSmallSendBytes, duration);
    config.withImu = false;
    config.framesPerSecond = sendsPerSecond;
    for (size_t pair = 0; pair < pairs; ++pair) {
        double cpu[2] = {0, 0}; // process CPU seconds per send

        for (int logging = 0; logging < 2; ++logging) {
            // Index 0 is the silent run and index 1 the logging run. ANDROID_LOG_UNKNOWN is the
            // lowest priority value, so as a minimum it holds no line back.
            androidlog::setMinPriority(logging ? ANDROID_LOG_UNKNOWN : ANDROID_LOG_SILENT);
            const double before = processCpuSeconds();
            const tools::StreamSessionResult session = tools::runStreamSession(config, nullptr);
            androidlog::flushLog(); // the writer's work belongs to this run
            // Per send: a loaded machine lets the sender reach the rate in
            // one run and not in the next.
            cpu[logging] = (processCpuSeconds() - before) / double(std::max<uint64_t>(session.framesSent, 1));
            // A failed run abandons its whole pair, which keeps the three vectors equally long.
            // The priority is put back here too, because this return skips the reset after the
            // loop.
            if (!session.ok) {
                out.error = session.error;
                androidlog::setMinPriority(ANDROID_LOG_SILENT);
                return out;
            }
            out.sends = session.framesSent;
            out.seconds = session.sendSeconds;
        }
        out.cpuSecondsSilent.push_back(cpu[0]);
        out.cpuSecondsLogging.push_back(cpu[1]);
        // Silent 20 us and logging 25 us per send give 5 / 25 = 0.2. Noise can make the silent run
        // the dearer one, and the share is then negative.
        out.overhead.push_back(cpu[1] > 0 ? (cpu[1] - cpu[0]) / cpu[1] : 0);
    }
    androidlog::setMinPriority(ANDROID_LOG_SILENT);
    out.ok = true;
    return out;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index =
        std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

EchoThroughput measureVideoEcho(uint16_t port, size_t frameBytes, std::chrono::milliseconds duration)
{
    EchoThroughput out;
    out.frameBytes = frameBytes;
    tools::StreamSessionConfig config = sessionConfig(port, frameBytes, duration);
    config.withImu = false;
    // The counters are copied even when the session failed, so a partial run can carry figures
    // beside its error.
    const tools::StreamSessionResult session = tools::runStreamSession(config, nullptr);
    out.ok = session.ok;
    out.error = session.error;
    out.framesSent = session.framesSent;
    out.bytesEchoed = session.bytesEchoed;
    out.seconds = session.seconds;
    out.megabytesPerSecond = megabytesPerSecond(session.bytesEchoed, session.seconds);
    return out;
}

ImuUnderLoad measureImuUnderVideo(uint16_t port, unsigned imuPerSecond, size_t videoFrameBytes,
                                  std::chrono::milliseconds duration)
{
    ImuUnderLoad out;
    tools::StreamSessionConfig config = sessionConfig(port, videoFrameBytes, duration);
    config.withImu = true;
    config.imuPerSecond = imuPerSecond;
    const tools::StreamSessionResult session = tools::runStreamSession(config, nullptr);
    out.ok = session.ok;
    out.error = session.error;
    out.samplesSent = session.imuSent;
    out.samplesEchoed = session.imuEchoed;
    out.roundTripMs = session.imuRttMs;
    out.videoMegabytesPerSecond = megabytesPerSecond(session.bytesEchoed, session.seconds);
    static_assert(kImuSampleBytes == 64, "the figure is for 64-byte samples");
    return out;
}

ConnectTiming measureConnect(uint16_t port, size_t connects)
{
    ConnectTiming out;
    quicclient::client::NaloQuicClient client("", "", true, 0);
    client.setClientAsPlayer();
    const auto initStart = Clock::now();
    if (!client.initialize()) {
        out.error = "initialize() failed";
        return out;
    }
    out.initializeMs = std::chrono::duration<double, std::milli>(Clock::now() - initStart).count();
    for (size_t i = 0; i < connects; ++i) {
        // Started before connect(), so the time spent inside that call is part of the figure.
        const auto start = Clock::now();
        if (!client.connect("127.0.0.1", port)) {
            out.error = "connect() reported false";
            return out;
        }
        while (!client.isConnected()) {
            if (Clock::now() - start > kConnectTimeout) {
                out.error = "isConnected() stayed false";
                return out;
            }
            std::this_thread::sleep_for(kConnectPoll);
        }
        // Readings err upwards by up to one poll sleep. After a later failure the earlier readings
        // stay in the vector, with ok still false.
        out.connectMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    out.ok = true;
    return out;
}

} // namespace nalo::bench
