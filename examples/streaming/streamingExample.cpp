// A small streaming app: connects to a QUIC echo server as a player, waits
// until the connection is usable (or says why it is not), sends video frames
// on "vid_" and motion samples on "imu_", checks the echo byte for byte and
// exits cleanly.
//
//   nalo-streaming-example HOST PORT [CA_FILE]
//
// CA_FILE is a PEM certificate to trust beside the system store (the sample
// media server prints its own as "ca=..."). Exit status: 0 when every byte
// came back intact, 1 when the connection failed or the echo did not come
// back whole (the reason is printed), 2 on a bad command line.
#include <quicclient/client/NaloQuicClient.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

using quicclient::client::ConnectionFailure;
using quicclient::client::ConnectionState;
using quicclient::client::NaloQuicClient;

constexpr size_t kFrameBytes = 100 * 1000;
constexpr int kFrameCount = 3;
constexpr size_t kSampleBytes = 64; // one motion sample
constexpr int kSampleCount = 10;
// A refused port or an untrusted certificate is reported within
// milliseconds; only a silent network waits for the transport's 10 s
// handshake timeout, so this bound is never the one that ends a wait.
constexpr auto kConnectWait = std::chrono::seconds(15);
constexpr auto kEchoWait = std::chrono::seconds(15);

// The byte at a position of a channel's stream: the echo is checked
// against it, so a lost, repeated or reordered byte shows.
unsigned char patternByte(size_t position, unsigned seed)
{
    return static_cast<unsigned char>((position * 131 + seed) % 251);
}

// What the callbacks report, guarded by one mutex; the main thread waits on
// the condition variable for a change.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    ConnectionState state = ConnectionState::Idle;
    struct Channel {
        size_t bytes = 0; // echoed so far
        size_t calls = 0; // callback calls that brought them
        bool intact = true;
    } video, motion;

    // Receives one callback's bytes: a channel is a byte stream, so a send
    // may arrive in several calls and several sends in one.
    void received(Channel& channel, unsigned seed, const unsigned char* data, unsigned long size)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (unsigned long i = 0; i < size; ++i)
                if (data[i] != patternByte(channel.bytes + i, seed)) channel.intact = false;
            channel.bytes += size;
            ++channel.calls;
        }
        changed.notify_all();
    }
};

constexpr unsigned kVideoSeed = 7;
constexpr unsigned kMotionSeed = 101;

std::vector<uint8_t> patternBytes(size_t from, size_t count, unsigned seed)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = patternByte(from + i, seed);
    return bytes;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s HOST PORT [CA_FILE]\n", argv[0]);
        return 2;
    }
    const char* host = argv[1];
    const long port = std::strtol(argv[2], nullptr, 10);
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "bad port %s\n", argv[2]);
        return 2;
    }
    // The transport reads the extra trust file when the client initializes.
    if (argc == 4) setenv("SSL_CERT_FILE", argv[3], 1);

    // Declared before the client: the client's destructor may still report
    // its last state change to the callback.
    Progress progress;
    int result = 1;
    {
        NaloQuicClient client("", "", /*useQuic=*/true, /*streamCount=*/0);
        client.setClientAsPlayer();
        if (!client.initialize()) {
            std::fprintf(stderr, "streaming-example: the QUIC runtime could not be opened\n");
            return 1;
        }
        // Before connect: each connection takes a copy of the callbacks
        // registered when it is made. They run on a transport thread.
        client.registerCallback("vid_", [&](unsigned char* data, unsigned long size) {
            progress.received(progress.video, kVideoSeed, data, size);
        });
        client.registerCallback("imu_", [&](unsigned char* data, unsigned long size) {
            progress.received(progress.motion, kMotionSeed, data, size);
        });
        client.setStateCallback([&](ConnectionState state, const ConnectionFailure&) {
            {
                std::lock_guard<std::mutex> lock(progress.mutex);
                progress.state = state;
            }
            progress.changed.notify_all(); // never call the client from here
        });

        if (!client.connect(host, static_cast<uint16_t>(port))) {
            std::fprintf(stderr, "streaming-example: could not start a connection to %s:%ld: %s\n", host,
                         port, client.lastFailure().reason.c_str());
            return 1;
        }
        client.openStream("vid_");
        client.openStream("imu_");
        // Blocks until usable, or returns false as soon as the connection failed.
        if (!client.waitConnected(static_cast<uint32_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(kConnectWait).count()))) {
            const std::string reason = client.lastFailure().reason;
            std::fprintf(stderr, "streaming-example: no connection to %s:%ld: %s\n", host, port,
                         reason.empty() ? quicclient::client::connectionStateName(client.connectionState())
                                        : reason.c_str());
            return 1;
        }
        std::fprintf(stderr, "streaming-example: connected to %s:%ld\n", host, port);

        // Sends are copied by the library: the buffers may go right after.
        bool sent = true;
        for (int i = 0; i < kFrameCount && sent; ++i) {
            const std::vector<uint8_t> frame = patternBytes(i * kFrameBytes, kFrameBytes, kVideoSeed);
            sent = client.send(frame.data(), frame.size(), 0, "vid_");
        }
        for (int i = 0; i < kSampleCount && sent; ++i) {
            const std::vector<uint8_t> sample = patternBytes(i * kSampleBytes, kSampleBytes, kMotionSeed);
            sent = client.send(sample.data(), sample.size(), 0, "imu_");
        }
        if (!sent) {
            std::fprintf(stderr, "streaming-example: a send was refused: %s\n",
                         client.lastFailure().reason.empty() ? "see the log"
                                                             : client.lastFailure().reason.c_str());
            return 1;
        }

        const size_t videoTotal = kFrameCount * kFrameBytes, motionTotal = kSampleCount * kSampleBytes;
        std::unique_lock<std::mutex> lock(progress.mutex);
        progress.changed.wait_for(lock, kEchoWait, [&] {
            return (progress.video.bytes >= videoTotal && progress.motion.bytes >= motionTotal) ||
                   progress.state == ConnectionState::Failed;
        });
        const bool whole = progress.video.bytes == videoTotal && progress.motion.bytes == motionTotal;
        const bool intact = progress.video.intact && progress.motion.intact;
        std::fprintf(stderr,
                     "streaming-example: vid_ %zu of %zu bytes back in %zu calls, imu_ %zu of %zu in %zu\n",
                     progress.video.bytes, videoTotal, progress.video.calls, progress.motion.bytes,
                     motionTotal, progress.motion.calls);
        if (progress.state == ConnectionState::Failed) {
            lock.unlock();
            std::fprintf(stderr, "streaming-example: the connection failed: %s\n",
                         client.lastFailure().reason.c_str());
        } else if (!whole) {
            std::fprintf(stderr, "streaming-example: the echo did not come back whole\n");
        } else if (!intact) {
            std::fprintf(stderr, "streaming-example: the echo differs from what was sent\n");
        } else {
            result = 0;
        }
    } // destroying the client closes the connection, then the QUIC runtime
    std::fprintf(stderr, "streaming-example: %s\n", result == 0 ? "ok" : "FAILED");
    return result;
}
