// One streaming session over the library's public API: connect in a role,
// wait until the connection is usable, open a data channel (and "imu_"),
// stream frames and motion samples against an echo server, and measure what
// comes back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nalo::tools {

struct StreamSessionConfig {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string role = "player"; // player, kinect or cg
    std::string channel = "vid_";
    bool withImu = true;        // also send 64-byte "imu_" samples and time their echo
    double framesPerSecond = 0; // 0: as fast as the echo keeps up
    size_t frameSize = 64 * 1024;
    unsigned imuPerSecond = 200;
    std::chrono::milliseconds duration{3000};
    std::chrono::milliseconds connectTimeout{10000};
};

struct StreamSessionProgress {
    double seconds = 0;
    uint64_t bytesSent = 0, bytesEchoed = 0;
    uint64_t imuEchoed = 0;
};

struct StreamSessionResult {
    bool ok = false;
    std::string error;
    double connectMs = 0; // connect() until isConnected()
    double seconds = 0;   // streaming time
    uint64_t bytesSent = 0, bytesEchoed = 0;
    uint64_t framesSent = 0;
    uint64_t imuSent = 0, imuEchoed = 0;
    std::vector<double> imuRttMs;
    bool echoIntact = true; // every echoed byte matched what was sent
};

using ProgressFn = std::function<void(const StreamSessionProgress&)>;

// Runs the whole session on the calling thread (the library's channel calls
// of one connection must come from one thread). Progress is reported a few
// times a second. Never throws; failures come back in the result.
StreamSessionResult runStreamSession(const StreamSessionConfig& config, const ProgressFn& progress);

// The role setter for a role name; false for an unknown role.
bool isValidRole(const std::string& role);

} // namespace nalo::tools
