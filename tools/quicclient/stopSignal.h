// SIGINT and SIGTERM for the streaming commands: the first one asks the
// session to end and print its summary; a second one ends the process at
// once, the way the signal would without a handler.
#pragma once

#include <atomic>

namespace nalo::tools {

class StopOnSignal {
public:
    StopOnSignal();  // installs the handlers
    ~StopOnSignal(); // restores the previous ones
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

    // 0 until a signal came, then its number.
    const std::atomic<int>& received() const;
};

// The exit code of a run ended by signal: 128 + its number, as a shell reports it.
inline int exitCodeForSignal(int signal)
{
    return 128 + signal;
}

} // namespace nalo::tools
