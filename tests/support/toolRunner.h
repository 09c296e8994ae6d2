// Runs the quicclient program as a user would: a child process with its own
// command line, stdout and stderr captured, its exit code or signal reported.
// Every run is bounded; a child past its bound is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace toolstest {

struct ToolRun {
    int exitCode = -1;  // the exit code, or -1 when a signal ended the child
    int termSignal = 0; // the signal that ended it, or 0
    bool timedOut = false;
    std::string out, err;
};

// Starts program with args. While it runs, duringRun (if given) is called
// about every 20 ms with the child's pid until it returns true; it may send
// the child a signal or stop a server.
ToolRun runTool(const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds bound = std::chrono::seconds(60),
                const std::function<bool(pid_t)>& duringRun = nullptr);

} // namespace toolstest
