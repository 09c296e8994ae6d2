// Reference figures next to ours: Debian's ngtcp2 example client downloading
// from its example server, and a TCP ping-pong, both on loopback.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace nalo::bench {

struct DownloadResult {
    bool ok = false;
    std::string error;
    size_t bytes = 0;
    std::chrono::duration<double> elapsed{}; // includes process start and handshake
};

// Serves `bytes` from a file in `workDir` with gtlsserver and times one
// gtlsclient download of it.
DownloadResult runGtlsDownload(const std::string& workDir, const std::string& keyFile,
                               const std::string& certFile, size_t bytes);

// Round trips of `messageBytes` over a TCP_NODELAY loopback connection.
std::vector<double> runTcpPingPong(size_t messageBytes, size_t messages, std::string& error);

} // namespace nalo::bench
