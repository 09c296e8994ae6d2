/*
 * Records a stop signal in a process-wide atomic that the streaming session polls through
 * received(). The previous handlers are saved in globals too, so only one StopOnSignal may exist
 * at a time: a nested one would overwrite them.
 */
#include "stopSignal.h"

#include <csignal>

namespace nalo::tools {

namespace {

std::atomic<int> gReceived{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free atomics");

struct sigaction gPreviousInt, gPreviousTerm;

void onStopSignal(int signal)
{
    if (gReceived.exchange(signal) != 0) {
        // Second signal: no more waiting for a graceful end.
        std::signal(signal, SIG_DFL);
        // The signal is blocked while its handler runs, so the default action strikes when the
        // handler returns.
        std::raise(signal);
    }
}

} // namespace

StopOnSignal::StopOnSignal()
{
    // Cleared before the handlers go in, so an early signal is not erased.
    gReceived.store(0);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &gPreviousInt);
    sigaction(SIGTERM, &action, &gPreviousTerm);
}

StopOnSignal::~StopOnSignal()
{
    sigaction(SIGINT, &gPreviousInt, nullptr);
    sigaction(SIGTERM, &gPreviousTerm, nullptr);
}

const std::atomic<int>& StopOnSignal::received() const
{
    return gReceived;
}

} // namespace nalo::tools
