/*
 * Spawns a child, drains its stdout and stderr through two pipes, then reaps it. A single loop on
 * the calling thread polls both pipes, enforces the time bound and calls the caller's callback, so
 * a child that fills one pipe is not stuck while the other is read. The child is waited for only
 * after that loop, which keeps its pid from being reused while the callback or the timeout may
 * still signal it.
 */
#include "tests/support/toolRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace toolstest {

namespace {

using Clock = std::chrono::steady_clock;

// Both ends close-on-exec; the child gets its end through dup2 only.
void makePipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

} // namespace

ToolRun runTool(const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds bound, const std::function<bool(pid_t)>& duringRun)
{
    int outPipe[2], errPipe[2];
    makePipe(outPipe);
    makePipe(errPipe);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    // A child that reads stdin sees end of file at once instead of waiting on the test's terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The child starts with the stop signals at their defaults, as from a shell.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    // Ignored signals and the blocked mask both survive an exec, so a test process that ignores
    // SIGPIPE would otherwise pass that on.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::runtime_error("cannot start " + program);
    }

    ToolRun run;
    const auto deadline = Clock::now() + bound;
    bool watching = static_cast<bool>(duringRun);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    // Pipes not yet at end of file. A read can return 0 only because the parent closed its own
    // write ends above.
    int open = 2;
    while (open > 0) {
        // The loop goes on after the kill to collect what the child had already written; timedOut
        // keeps the kill to one.
        if (Clock::now() >= deadline && !run.timedOut) {
            run.timedOut = true;
            ::kill(pid, SIGKILL);
        }
        if (watching && duringRun(pid)) watching = false;
        // The 20 ms limit lets the deadline and duringRun be looked at even while the child prints
        // nothing.
        const int ready = ::poll(fds, 2, 20);
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll() skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A run killed at its bound normally ends with exitCode still -1 and termSignal set to
    // SIGKILL.
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.termSignal = WTERMSIG(status);
    return run;
}

} // namespace toolstest
