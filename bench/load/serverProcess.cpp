/*
 * Forks and executes the server with its stdout on a pipe, then reads that pipe until both the
 * port and the CA file are known or a deadline passes. The stored process id drives the rest:
 * memory is looked up under it, and stopping signals and reaps it.
 */
#include "bench/load/serverProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace nalo::bench {

namespace {
// A loopback server prints its lines within milliseconds of starting.
constexpr int kStartTimeoutMs = 10000;
} // namespace

ServerProcess::~ServerProcess()
{
    stop();
}

bool ServerProcess::start(const std::string& program, std::string& error)
{
    int out[2];
    if (pipe(out) != 0) {
        error = "pipe failed";
        return false;
    }
    pid_ = fork();
    if (pid_ < 0) {
        error = "fork failed";
        return false;
    }
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(program.c_str(), program.c_str(), "--quiet", static_cast<char*>(nullptr));
        // Reached only if execl failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // With the parent's write end closed, a server that dies early gives end of file at once
    // instead of a wait for the deadline.
    close(out[1]);
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (port_ == 0 || caFile_.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[512];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("port=", 0) == 0) port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
            if (line.rfind("ca=", 0) == 0) caFile_ = line.substr(3);
        }
    }
    close(out[0]);
    if (port_ == 0 || caFile_.empty()) {
        error = "the media server did not print its port and CA file";
        stop();
        return false;
    }
    return true;
}

void ServerProcess::stop()
{
    // Makes a second stop harmless, such as the destructor's, and keeps kill from getting -1,
    // which would signal every process it may.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

uint64_t ServerProcess::rssBytes() const
{
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    // The kernel gives the figure in kB and stoull stops at the unit: "VmRSS: 2048 kB" becomes
    // 2097152.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

} // namespace nalo::bench
