// recovery_bench: how long after a media server comes back the client has a
// usable connection again (channels open, the first echo back):
//   - fresh:   a new client connects (the reference every figure is set
//              against; a full handshake, then the server's ticket);
//   - ticket:  a client with a reconnect policy whose server was restarted
//              on the same port with the same ticket key resumes on its
//              ticket and reopens its channels by itself;
//   - 0-RTT:   the same against a server that takes early data: the
//              channel announcements travel in the first flight.
// Each on loopback and through the link emulator with 50 ms of one-way delay
// in each direction. The server restart happens while the client waits its
// fixed backoff, so the attempt starts exactly kBackoffMs after the loss is
// reported: that moment is the server's return for the ticket figure.
//
//   recovery_bench [--repeat N]
//
// Figures (stderr): min/median over the repeats, with the fresh reference
// measured in the same run and the ratio.
#include "bench/common/benchServer.h"
#include "platform/androidlog/naloLogSink.h"
#include "quicclient/client/NaloQuicClient.h"
#include "tools/common/numberText.h"
#include "tools/linkemu/linkEmulator.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using quicclient::client::ConnectionState;
using quicclient::client::NaloQuicClient;

// Long enough for the server's graceful stop (its closing period) and start
// to finish within it, through the delayed link too.
constexpr uint32_t kBackoffMs = 1500;
constexpr auto kWait = std::chrono::seconds(20);
constexpr size_t kFrameBytes = 1000;

double msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// What the client's callbacks report, with the time of each event.
struct Observed {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<ConnectionState, Clock::time_point>> states;
    size_t echoed = 0;

    void onState(ConnectionState s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        states.emplace_back(s, Clock::now());
        changed.notify_all();
    }
    void onEcho(unsigned long n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        echoed += n;
        changed.notify_all();
    }
    // When state was reported for the n-th time (1-based).
    std::optional<Clock::time_point> waitState(ConnectionState s, size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        std::optional<Clock::time_point> at;
        changed.wait_for(lock, kWait, [&] {
            size_t seen = 0;
            for (const auto& entry : states)
                if (entry.first == s && ++seen == n) {
                    at = entry.second;
                    return true;
                }
            for (const auto& entry : states)
                if (entry.first == ConnectionState::Failed) return true;
            return false;
        });
        return at;
    }
    bool waitEchoed(size_t bytes)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return echoed >= bytes; });
    }
};

struct Client {
    std::shared_ptr<Observed> seen = std::make_shared<Observed>();
    std::unique_ptr<NaloQuicClient> client;

    explicit Client(bool reconnect)
    {
        client = std::make_unique<NaloQuicClient>("", "", true, 0);
        client->setClientAsPlayer();
        client->initialize();
        auto seenRef = seen;
        client->setStateCallback([seenRef](ConnectionState s, const auto&) { seenRef->onState(s); });
        client->registerCallback("vid_", [seenRef](unsigned char*, unsigned long n) { seenRef->onEcho(n); });
        client->registerCallback("imu_", [](unsigned char*, unsigned long) {});
        if (reconnect) {
            quicclient::client::ReconnectPolicy policy;
            policy.enabled = true;
            policy.maxAttempts = 3;
            policy.initialBackoffMs = kBackoffMs;
            policy.backoffMultiplier = 1;
            policy.maxBackoffMs = kBackoffMs;
            policy.jitter = 0;
            client->setReconnectPolicy(policy);
        }
    }

    // Sends one frame and waits for its echo; false when it does not come.
    bool echoOnce()
    {
        const size_t before = [&] {
            std::lock_guard<std::mutex> lock(seen->mutex);
            return seen->echoed;
        }();
        std::vector<uint8_t> frame(kFrameBytes, 0x42);
        if (!client->send(frame.data(), frame.size(), 0, "vid_")) return false;
        return seen->waitEchoed(before + frame.size());
    }
};

struct ServerSetup;
bool restart(ServerSetup& setup);

// Fresh: the server is restarted (so it is as new as the one a reconnect
// meets), then connect() until Connected, both channels open and one echo
// back.
std::optional<double> freshOnce(ServerSetup& setup, uint16_t port)
{
    Client c(false);
    if (!restart(setup)) return std::nullopt;
    const auto start = Clock::now();
    if (!c.client->connect("127.0.0.1", port)) return std::nullopt;
    if (!c.seen->waitState(ConnectionState::Connected, 1)) return std::nullopt;
    if (!c.client->openStream("vid_") || !c.client->openStream("imu_")) return std::nullopt;
    if (!c.echoOnce()) return std::nullopt;
    return msBetween(start, Clock::now());
}

struct ServerSetup {
    nalo::tools::MediaServerOptions options;
    std::unique_ptr<nalo::tools::MediaServer> server;

    bool start()
    {
        server = nalo::bench::startMediaServer("recovery_bench", options);
        if (!server) return false;
        options.port = server->port(); // the restart takes the same port
        return true;
    }
};

bool restart(ServerSetup& setup)
{
    setup.server->stop();
    return setup.start();
}

// Ticket: the server stops (a goodbye without an error code) and starts
// again on its port at once; the client's attempt comes kBackoffMs after it
// reported the loss. From that moment to Connected and one echo back.
std::optional<double> reconnectOnce(ServerSetup& setup, uint16_t clientPort)
{
    Client c(true);
    if (!c.client->connect("127.0.0.1", clientPort)) return std::nullopt;
    if (!c.seen->waitState(ConnectionState::Connected, 1)) return std::nullopt;
    if (!c.client->openStream("vid_") || !c.client->openStream("imu_") || !c.echoOnce()) return std::nullopt;
    setup.server->stop();
    const auto lost = c.seen->waitState(ConnectionState::Reconnecting, 1);
    if (!lost) return std::nullopt;
    if (!setup.start()) return std::nullopt;
    const auto returned = *lost + std::chrono::milliseconds(kBackoffMs);
    if (Clock::now() > returned) {
        // A slow machine (an emulator): the figure would hold a second
        // attempt. Not a failure; the sample is left out.
        std::fprintf(stderr, "recovery_bench: the server restart outlasted the backoff; sample left out\n");
        return -1.0;
    }
    if (!c.seen->waitState(ConnectionState::Connected, 2)) return std::nullopt;
    if (!c.echoOnce()) return std::nullopt;
    if (c.client->reconnectCount() != 1) return std::nullopt;
    return msBetween(returned, Clock::now());
}

struct Figure {
    std::vector<double> values;
    double at(double share) const
    {
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1,
                               static_cast<size_t>(share * static_cast<double>(sorted.size())))];
    }
    double min() const { return at(0.0); }
    double median() const { return at(0.5); }
};

} // namespace

int main(int argc, char** argv)
{
    unsigned long long repeatAsked = 5;
    if (argc != 1 && !(argc == 3 && std::string(argv[1]) == "--repeat" &&
                       nalo::tools::parseUnsigned(argv[2], 1, 50, repeatAsked))) {
        std::fprintf(stderr, "usage: %s [--repeat N] (N from 1 to 50)\n", argv[0]);
        return 2;
    }
    const size_t repeat = static_cast<size_t>(repeatAsked);
    nalo::androidlog::setMinPriority(ANDROID_LOG_SILENT);
    nalo::certgen::TempDirectory dir("nalo-recovery-bench");
    const nalo::certgen::CertificateSet certs = nalo::bench::trustedCertificates(dir);
    // A per-run key, private to this process's temporary directory.
    const std::string keyFile = dir.file("ticket.key");
    {
        std::random_device random;
        std::string key(64, '\0');
        for (char& byte : key) byte = static_cast<char>(random());
        std::ofstream(keyFile, std::ios::binary) << key;
    }
    ::chmod(keyFile.c_str(), 0600);

    ServerSetup setup;
    setup.options = nalo::bench::mediaServerOptions(certs);
    setup.options.ticketKeyFile = keyFile;
    if (!setup.start()) return 1;

    struct Path {
        const char* name;
        bool relay;
    };
    int failures = 0;
    for (const Path& path : {Path{"loopback", false}, Path{"relay, 50 ms each way", true}}) {
        std::unique_ptr<nalo::linkemu::LinkEmulator> link;
        if (path.relay) {
            nalo::linkemu::LinkProfile profile;
            profile.up.delay = std::chrono::milliseconds(50);
            profile.down.delay = std::chrono::milliseconds(50);
            link = std::make_unique<nalo::linkemu::LinkEmulator>(setup.options.port, profile);
        }
        const uint16_t clientPort = link ? link->port() : setup.options.port;
        Figure fresh, ticket, early;
        for (size_t i = 0; i < repeat; ++i) {
            if (auto ms = freshOnce(setup, clientPort))
                fresh.values.push_back(*ms);
            else
                ++failures;
            // The server restarted for the reconnect takes early data or not.
            for (Figure* figure : {&ticket, &early}) {
                setup.options.zeroRtt = figure == &early;
                if (auto ms = reconnectOnce(setup, clientPort)) {
                    if (*ms >= 0) figure->values.push_back(*ms);
                } else {
                    ++failures;
                }
            }
        }
        std::fprintf(stderr, "%s (%zu repeats): server back to channels open and first echo\n", path.name,
                     repeat);
        if (fresh.values.empty()) {
            std::fprintf(stderr, "  no fresh figure\n");
            continue;
        }
        std::fprintf(stderr, "  fresh client (reference)    min %8.2f ms  median %8.2f ms\n", fresh.min(),
                     fresh.median());
        for (const auto& [name, figure] :
             {std::pair<const char*, const Figure*>{"reconnect with ticket", &ticket},
              std::pair<const char*, const Figure*>{"reconnect with 0-RTT ", &early}}) {
            if (figure->values.empty()) continue;
            std::fprintf(
                stderr, "  %s       min %8.2f ms  median %8.2f ms  ratio to fresh %.2f (median) %.2f (min)\n",
                name, figure->min(), figure->median(), figure->median() / fresh.median(),
                figure->min() / fresh.min());
        }
    }
    setup.server->stop();
    if (failures > 0) std::fprintf(stderr, "recovery_bench: %d samples failed\n", failures);
    return failures > 0 ? 1 : 0;
}
