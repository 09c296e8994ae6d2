// The live line of a download on a terminal: bytes received and the rate,
// redrawn in place on stderr a few times a second. Nothing at all when
// stderr is no terminal, so logs and pipes stay clean.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace nalo::tools {

class DownloadProgress {
public:
    // Shows the line only when show is true and err is a terminal.
    DownloadProgress(FILE* err, bool show);
    ~DownloadProgress(); // ends the line
    DownloadProgress(const DownloadProgress&) = delete;
    DownloadProgress& operator=(const DownloadProgress&) = delete;

    void update(std::uint64_t bytesReceived);
    // Ends the line so that later messages start on a fresh one.
    void finish();

private:
    void draw(std::uint64_t bytesReceived);

    FILE* err_;
    bool shown_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastDraw_{};
    std::uint64_t lastBytes_ = 0;
};

} // namespace nalo::tools
