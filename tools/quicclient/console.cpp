#include "console.h"

#include "platform/androidlog/naloLogSink.h"

#include <fcntl.h>
#include <unistd.h>

namespace nalo::tools {

Console::Console(bool showLibraryOutput)
{
    std::fflush(stdout);
    const int outFd = ::dup(STDOUT_FILENO);
    const int errFd = ::dup(STDERR_FILENO);
    if (outFd >= 0) {
        ::fcntl(outFd, F_SETFD, FD_CLOEXEC);
        if (FILE* f = ::fdopen(outFd, "w")) out_ = f;
    }
    if (errFd >= 0) {
        ::fcntl(errFd, F_SETFD, FD_CLOEXEC);
        if (FILE* f = ::fdopen(errFd, "w")) {
            err_ = f;
            std::setvbuf(err_, nullptr, _IONBF, 0);
        }
    }
    isTerminal_ = ::isatty(fileno(out_)) == 1;
    // The library's own lines never land in the tool's output: they go to
    // stderr beside its log when asked for, and nowhere otherwise.
    const int sink = showLibraryOutput ? ::dup(STDERR_FILENO) : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (!showLibraryOutput) nalo::androidlog::setMinPriority(ANDROID_LOG_SILENT);
    if (sink >= 0) {
        savedStdout_ = ::dup(STDOUT_FILENO);
        ::dup2(sink, STDOUT_FILENO);
        ::close(sink);
        std::setvbuf(stdout, nullptr, _IOLBF, 0); // whole lines, interleaved in order with the log
    }
}

Console::~Console()
{
    endProgress();
    std::fflush(stdout);
    if (savedStdout_ >= 0) {
        ::dup2(savedStdout_, STDOUT_FILENO);
        ::close(savedStdout_);
    }
    nalo::androidlog::setMinPriority(ANDROID_LOG_UNKNOWN);
    if (out_ != stdout) std::fclose(out_);
    if (err_ != stderr) std::fclose(err_);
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
