#pragma once
// The sample servers run until SIGINT or SIGTERM. The signals are blocked
// before any thread exists, so every thread the server starts inherits the
// mask and only the main thread's sigwait receives them.
#include <pthread.h>

#include <csignal>

namespace nalo::tools {

inline sigset_t blockStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

inline void waitForStopSignal(const sigset_t& stopSignals)
{
    int signal = 0;
    sigwait(&stopSignals, &signal);
}

} // namespace nalo::tools
