// Loopback measurements of our QUIC transport through the msquic API: bulk
// echo on one stream and a small-message ping-pong.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace nalo::bench {

struct BulkResult {
    bool ok = false;
    std::string error;
    size_t bytes = 0; // sent one way (and echoed back)
    std::chrono::duration<double> elapsed{};
};

struct PingPongResult {
    bool ok = false;
    std::string error;
    std::vector<double> roundTripsUs; // one per message
};

struct QuicBenchOptions {
    std::string certFile;
    std::string keyFile;
    std::string caFile;
    size_t bulkBytes = 0;
    size_t messageBytes = 64;
    size_t messages = 0;
};

// Runs both measurements on one client connection to a server of our own.
void runQuicBench(const QuicBenchOptions& options, BulkResult& bulk, PingPongResult& pingPong);

} // namespace nalo::bench
