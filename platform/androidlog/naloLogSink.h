#pragma once

// Stand-in for Android's liblog on platforms without it. It offers
// __android_log_print with liblog's signature and priority values; each line
// goes to the installed sink, by default one "<priority>/<tag>: <line>" record
// on stderr. The default sink never writes on the caller's thread: records go
// into a bounded queue that one writer thread writes in batches; it is written
// out at exit, on setLogSink and by flushLog. A record that finds the queue
// full is dropped and counted, and a "W/naloLog: N lines dropped: log queue
// full" record follows once the writer catches up.

#include <functional>

#include "nalo/export.h"

// liblog's priority values.
typedef enum android_LogPriority {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT,
    ANDROID_LOG_VERBOSE,
    ANDROID_LOG_DEBUG,
    ANDROID_LOG_INFO,
    ANDROID_LOG_WARN,
    ANDROID_LOG_ERROR,
    ANDROID_LOG_FATAL,
    ANDROID_LOG_SILENT,
} android_LogPriority;

extern "C" NALO_EXPORT int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

namespace nalo::androidlog {

// Receives one formatted line (no trailing line feed added). Called on the
// logging thread; calls may run concurrently from several threads.
using LogSink = std::function<void(int priority, const char* tag, const char* line)>;

// Installs sink for every later line and returns once no call of the previous
// sink is still running, so the previous sink's state may be released right
// after, and once every line queued for stderr has been written. An empty
// function restores the stderr default. An installed sink is called on the
// logging thread, synchronously.
NALO_EXPORT void setLogSink(LogSink sink);

// Returns once every line queued for stderr before the call has been written
// (for a host that hands stderr over, or a test that captures it).
NALO_EXPORT void flushLog();

// Lines below this priority are dropped before they are formatted, which makes
// logging close to free on hot paths when a host wants quiet. Default:
// ANDROID_LOG_UNKNOWN (nothing dropped). ANDROID_LOG_SILENT drops everything.
NALO_EXPORT void setMinPriority(int priority);

// The single-letter priority code liblog's text output uses ("I" for info).
NALO_EXPORT const char* priorityLetter(int priority);

} // namespace nalo::androidlog
