#include "console.h"

#include "platform/androidlog/naloLogSink.h"
#include "quicclient/client/NaloQuicClient.h"

#include <unistd.h>

namespace nalo::tools {

Console::Console(bool showLibraryOutput)
{
    std::setvbuf(err_, nullptr, _IONBF, 0);
    isTerminal_ = ::isatty(fileno(out_)) == 1;
    // The library's own lines never land in the tool's output: they go to
    // stderr beside its log when asked for, and nowhere otherwise.
    if (showLibraryOutput) {
        quicclient::client::NaloQuicClient::setPrintSink([](const char* text) { std::fputs(text, stderr); });
    } else {
        quicclient::client::NaloQuicClient::setPrintSink(nullptr);
        nalo::androidlog::setMinPriority(ANDROID_LOG_SILENT);
    }
}

Console::~Console()
{
    endProgress();
    std::fflush(out_);
    quicclient::client::NaloQuicClient::setPrintSink([](const char* text) { std::fputs(text, stdout); });
    nalo::androidlog::setMinPriority(ANDROID_LOG_UNKNOWN);
}

void Console::progress(const std::string& line)
{
    if (quiet_) return;
    if (isTerminal_) {
        std::string padded = "\r" + line;
        if (line.size() < lastProgressLength_) padded.append(lastProgressLength_ - line.size(), ' ');
        std::fputs(padded.c_str(), out_);
        lastProgressLength_ = line.size();
        progressOpen_ = true;
    } else {
        // Plain output (a log file, CI): one line a second is plenty.
        const auto now = std::chrono::steady_clock::now();
        if (now - lastPlainProgress_ < std::chrono::seconds(1)) return;
        lastPlainProgress_ = now;
        std::fprintf(out_, "%s\n", line.c_str());
    }
    std::fflush(out_);
}

void Console::endProgress()
{
    if (!progressOpen_) return;
    std::fputc('\n', out_);
    std::fflush(out_);
    progressOpen_ = false;
    lastProgressLength_ = 0;
}

} // namespace nalo::tools
