/*
 * Draws a download's figures on one terminal line, going back to its start with a carriage return.
 * update() stores the newest count but redraws only once the interval has passed. finish() draws
 * the stored count once more, so the last figures are not out of date.
 */
#include "httpProgress.h"

#include <unistd.h>

namespace nalo::tools {

namespace {

// Often enough to look live, rare enough not to cost the download anything.
constexpr std::chrono::milliseconds kRedrawInterval{250};

} // namespace

DownloadProgress::DownloadProgress(FILE* err, bool show)
    : err_(err), shown_(show && ::isatty(fileno(err)) == 1)
{}

DownloadProgress::~DownloadProgress()
{
    finish();
}

void DownloadProgress::update(std::uint64_t bytesReceived)
{
    if (!shown_) return;
    lastBytes_ = bytesReceived;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDraw_ < kRedrawInterval) return;
    lastDraw_ = now;
    draw(bytesReceived);
}

void DownloadProgress::draw(std::uint64_t bytesReceived)
{
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double megabytes = static_cast<double>(bytesReceived) / 1e6;
    std::fprintf(err_, "\r  %.2f MB received, %.2f MB/s   ", megabytes,
                 seconds > 0 ? megabytes / seconds : 0.0);
    std::fflush(err_);
    drawn_ = true;
}

void DownloadProgress::finish()
{
    // Clearing drawn_ below makes a second call, such as the destructor's after an explicit
    // finish(), do nothing.
    if (!drawn_) return;
    draw(lastBytes_); // the final figures
    std::fputc('\n', err_);
    std::fflush(err_);
    drawn_ = false;
}

} // namespace nalo::tools
