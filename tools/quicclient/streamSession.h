// One streaming session over the library's public API: connect in a role,
// wait until the connection is usable, open a data channel (and "imu_"),
// stream frames and motion samples against an echo server, and measure what
// comes back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quicclient/connection/channelBacklog.h"
#include "quicclient/connection/linkStats.h"

namespace nalo::tools {

struct StreamSessionConfig {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string role = "player";  // player, kinect or cg
    std::string channel = "vid_"; // one of dataChannels()
    bool withImu = true;          // also send 64-byte "imu_" samples and time their echo
    double framesPerSecond = 0;   // 0: as fast as the echo keeps up
    size_t frameSize = 64 * 1024;
    unsigned imuPerSecond = 200;
    // Ask for "imu_" as datagrams (ChannelDelivery::Datagram): samples may
    // then be lost or come back out of order, and only what came back is
    // timed. The channel falls back to its stream when the server takes none.
    bool imuDatagrams = false;
    std::chrono::milliseconds duration{3000};
    // A backstop only: the library reports every failed connect itself, a
    // silent network after the transport's 10 s handshake timeout, and its
    // reason says more than this wait running out would.
    std::chrono::milliseconds connectTimeout{15000};
    // Moves the connection to another local address this long after the
    // first send (see sessionMigration.h); negative: never.
    std::chrono::milliseconds migrateAfter{-1};
    // Reconnect by itself when the connection is lost (the library's
    // reconnect policy); the echo check resumes with the first frame sent
    // after each reconnect.
    bool reconnect = false;
    // The library's realtime mode (loss-tolerant controller, short network
    // queue); false: its default controller (CUBIC).
    bool realtime = false;
    // Non-empty: each connection writes a qlog file into this directory.
    std::string qlogDirectory;
    // Non-zero (a signal number) ends the session early, with its figures.
    const std::atomic<int>* stopSignal = nullptr;
};

struct StreamSessionProgress {
    double seconds = 0;
    uint64_t bytesSent = 0, bytesEchoed = 0;
    uint64_t imuEchoed = 0;
    uint64_t migrations = 0;  // moves the library accepted so far
    std::string localAddress; // where the connection sends from, when moved
    bool reconnecting = false;
    uint64_t reconnects = 0;
};

// Every figure is kept as the session goes, so a failed or interrupted
// session still reports what was sent and echoed until then.
struct StreamSessionResult {
    bool ok = false;
    std::string error;
    int stoppedBySignal = 0; // the signal that ended the session early, or 0
    double connectMs = 0;    // connect() until the connection was usable
    double sendSeconds = 0;  // from the first send to the last
    double seconds = 0;      // from the first send until the last echo came in
    uint64_t bytesSent = 0, bytesEchoed = 0;
    uint64_t framesSent = 0;
    uint64_t imuSent = 0, imuEchoed = 0;
    // --imu-datagrams, and how "imu_" travelled once connected: "stream"
    // or "datagram".
    bool imuDatagramsAsked = false;
    std::string imuDelivery = "stream";
    // Round trips in the order the samples came back; in an intact session
    // without reconnects, element i is the sample with sequence number i.
    std::vector<double> imuRttMs;
    bool echoIntact = true; // every echoed byte matched what was sent
    // --migrate-after: whether a move was asked for, moves accepted and
    // refused, and the local address before the move and at the end.
    bool migrationAsked = false;
    uint64_t migrations = 0, migrationsRefused = 0;
    std::string localBefore, localAfter;
    // With reconnect: reconnects that ended connected, frames and samples
    // the library refused while it reconnected (never sent), and bytes
    // that were sent but whose echo was lost with the old connection.
    bool reconnectEnabled = false;
    uint64_t reconnects = 0;
    uint64_t refusedWhileReconnecting = 0;
    uint64_t bytesLostInReconnects = 0;
    // The library's view at the end of the session (the last connection's
    // link; the channels since the start).
    quicclient::client::LinkStats link;
    quicclient::client::ChannelStats dataStats, imuStats;

    double echoedMBps() const { return seconds > 0 ? static_cast<double>(bytesEchoed) / 1e6 / seconds : 0; }
    double achievedFps() const { return sendSeconds > 0 ? static_cast<double>(framesSent) / sendSeconds : 0; }
};

using ProgressFn = std::function<void(const StreamSessionProgress&)>;

// Runs the whole session on the calling thread (the library's channel calls
// of one connection must come from one thread). Progress is reported a few
// times a second. Never throws; failures come back in the result.
StreamSessionResult runStreamSession(const StreamSessionConfig& config, const ProgressFn& progress);

bool isValidRole(const std::string& role);

// The channels the sample media server echoes and a session may stream on:
// "vid_", "colr", "dpth", "occ_". "imu_" is not among them: it is the paced
// motion channel that runs beside the data channel.
const std::vector<std::string>& dataChannels();

// Empty when name can be the data channel; otherwise why not.
std::string dataChannelProblem(const std::string& name);

// The congestion control choices of the stream and demo commands: "bbr"
// (the library's realtime mode, their default) or "cubic" (the library's
// default). Empty when name is one of them; otherwise why not.
std::string congestionControlProblem(const std::string& name);

// A missed --rate: achieved below this share of the target frames per second.
constexpr double kRateMetShare = 0.95;

} // namespace nalo::tools
