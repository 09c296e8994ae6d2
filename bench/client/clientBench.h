// The client's loopback measurements against the media server. Streaming
// runs through the quicclient tool's session (the library's public API, echo
// checked byte for byte); connect timing is measured here with a fine poll.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nalo::bench {

struct EchoThroughput {
    bool ok = false;
    std::string error;
    size_t frameBytes = 0;
    uint64_t framesSent = 0;
    uint64_t bytesEchoed = 0;
    double seconds = 0;
    double megabytesPerSecond = 0; // echoed bytes (each way), 1 MB = 2^20 bytes
};

// "vid_" frames of frameBytes as fast as the echo keeps up.
EchoThroughput measureVideoEcho(uint16_t port, size_t frameBytes, std::chrono::milliseconds duration);

struct ImuUnderLoad {
    bool ok = false;
    std::string error;
    uint64_t samplesSent = 0, samplesEchoed = 0;
    std::vector<double> roundTripMs;
    double videoMegabytesPerSecond = 0; // the saturating "vid_" flow meanwhile
};

// 64-byte "imu_" samples at imuPerSecond while "vid_" frames of videoFrameBytes
// saturate the connection.
ImuUnderLoad measureImuUnderVideo(uint16_t port, unsigned imuPerSecond, size_t videoFrameBytes,
                                  std::chrono::milliseconds duration);

struct LoggingCost {
    bool ok = false;
    std::string error;
    std::vector<double> cpuSecondsLogging, cpuSecondsSilent; // process CPU per send, one per run
    std::vector<double> overhead;                            // per pair: (logging - silent) / logging
    uint64_t sends = 0;                                      // sends in the last run
    double seconds = 0;
};

// Small "vid_" sends at sendsPerSecond with the client's prescribed log lines
// going to the default sink (the writer thread, stderr), next to the same run
// with logging silenced; pairs alternate so both see the same machine load.
// Process CPU (getrusage) includes the in-process media server.
LoggingCost measureLoggingCost(uint16_t port, unsigned sendsPerSecond, std::chrono::milliseconds duration,
                               size_t pairs);

struct ConnectTiming {
    bool ok = false;
    std::string error;
    double initializeMs = 0;       // initialize(): runtime, configuration, trust store
    std::vector<double> connectMs; // connect() until isConnected(), one per connect
};

// One client, initialized once, connecting `connects` times (each connect
// replaces the previous connection).
ConnectTiming measureConnect(uint16_t port, size_t connects);

double percentile(std::vector<double> values, double p);

} // namespace nalo::bench
