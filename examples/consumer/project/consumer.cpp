// Runs the library's calling order against a QUIC echo server:
// construct, choose the role, initialize, register the channel callbacks,
// connect, open "vid_" and "imu_", wait until the connection is usable (or
// print why it failed), send on both channels, receive the echo in the
// callbacks, destroy.
//
//   nalo-consumer HOST PORT   (trust the server with SSL_CERT_FILE=<its CA>)
// Exit status 0 when both channels came back whole within the time limit.
#include <quicclient/client/NaloQuicClient.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Loopback answers in milliseconds; these only bound a broken setup (a
// silent server fails by itself after the 10 s handshake timeout).
constexpr auto kWaitLimit = std::chrono::seconds(10);
constexpr uint32_t kConnectWaitMs = 15000;

template <class Predicate>
bool waitFor(Predicate ready)
{
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 2;
    }
    const char* host = argv[1];
    const int port = std::atoi(argv[2]);
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "bad port %s\n", argv[2]);
        return 2;
    }

    // Callbacks run on the transport's threads: only atomics are shared.
    std::atomic<unsigned long> videoBack{0}, motionBack{0};
    int result = 1;
    {
        quicclient::client::NaloQuicClient client("", "", true, 0);
        client.setClientAsPlayer();
        if (!client.initialize()) {
            std::fprintf(stderr, "initialize failed\n");
            return 1;
        }
        client.registerCallback("vid_", [&](unsigned char*, unsigned long n) { videoBack += n; });
        client.registerCallback("imu_", [&](unsigned char*, unsigned long n) { motionBack += n; });
        if (!client.connect(host, static_cast<uint16_t>(port))) {
            std::fprintf(stderr, "connect failed\n");
            return 1;
        }
        client.openStream("vid_");
        client.openStream("imu_");
        // Returns as soon as the connection is usable or has failed.
        if (!client.waitConnected(kConnectWaitMs)) {
            const std::string reason = client.lastFailure().reason;
            std::fprintf(stderr, "no usable connection to %s:%d: %s\n", host, port,
                         reason.empty() ? "no answer in time" : reason.c_str());
            return 1;
        }
        const std::string frame(100000, 'v');
        const std::string sample(64, 'i');
        const bool sent =
            client.send(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), 0, "vid_") &&
            client.send(reinterpret_cast<const uint8_t*>(sample.data()), sample.size(), 0, "imu_");
        if (!sent) {
            std::fprintf(stderr, "send refused\n");
            return 1;
        }
        if (waitFor([&] { return videoBack == frame.size() && motionBack == sample.size(); })) result = 0;
    } // destroying the client closes the connection and the QUIC runtime
    std::fprintf(stderr, "consumer: vid_ %lu of 100000 bytes back, imu_ %lu of 64: %s\n", videoBack.load(),
                 motionBack.load(), result == 0 ? "ok" : "FAILED");
    return result;
}
