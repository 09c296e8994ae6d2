// Stand-in for liblog's __android_log_print (see naloLogSink.h).

#include "platform/androidlog/naloLogSink.h"

#include <pthread.h>
#include <unistd.h>

#include "platform/androidlog/detail/logWriter.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace nalo::androidlog {
namespace {

// Lines are formatted on the stack when they fit; longer ones fall back to the
// heap. Most lines of the library are far below this.
constexpr size_t kStackLineBytes = 512;

std::atomic<int> gMinPriority{ANDROID_LOG_UNKNOWN};

// Readers (every log call) share the lock; replacing the sink takes it
// exclusively, which also waits for calls of the old sink to finish.
std::shared_mutex& sinkMutex()
{
    static std::shared_mutex mutex;
    return mutex;
}

LogSink& currentSink()
{
    static LogSink sink;
    return sink;
}

// The writer outlives every static object: it is never destroyed, and at
// exit it is only stopped (its queue written), after which lines are written
// by their callers directly. A forked child gets a fresh writer: the parent's
// thread does not exist there and its queued lines are the parent's.
std::atomic<detail::LogWriter*> gWriter{nullptr};

void stopWriterAtExit()
{
    gWriter.load()->stop();
}

void freshWriterInChild()
{
    gWriter.store(new detail::LogWriter(STDERR_FILENO));
}

detail::LogWriter& stderrWriter()
{
    static const bool ready = [] {
        gWriter.store(new detail::LogWriter(STDERR_FILENO));
        std::atexit(stopWriterAtExit);
        pthread_atfork(nullptr, nullptr, freshWriterInChild);
        return true;
    }();
    (void)ready;
    return *gWriter.load();
}

void writeToStderr(int priority, const char* tag, const char* line)
{
    // One record per line, written whole by the writer thread, so lines of
    // concurrent callers never interleave and each caller's stay in order.
    const char* letter = priorityLetter(priority);
    std::string record;
    record.reserve(std::strlen(letter) + std::strlen(tag) + std::strlen(line) + 4);
    record.append(letter).append("/").append(tag).append(": ").append(line).append("\n");
    detail::LogWriter& writer = stderrWriter();
    writer.post(std::move(record));
    if (priority >= ANDROID_LOG_FATAL) {
        writer.flush(); // a fatal line is likely the last before an abort
    }
}

void deliver(int priority, const char* tag, const char* line)
{
    std::shared_lock<std::shared_mutex> lock(sinkMutex());
    const LogSink& sink = currentSink();
    if (sink) {
        sink(priority, tag ? tag : "", line);
    } else {
        writeToStderr(priority, tag ? tag : "", line);
    }
}

} // namespace

void setLogSink(LogSink sink)
{
    std::unique_lock<std::shared_mutex> lock(sinkMutex());
    // Lines already queued for stderr are written before the switch, so the
    // stderr record ends where the new sink's begins.
    stderrWriter().flush();
    currentSink() = std::move(sink);
}

void flushLog()
{
    std::shared_lock<std::shared_mutex> lock(sinkMutex());
    stderrWriter().flush();
}

void setMinPriority(int priority)
{
    gMinPriority.store(priority, std::memory_order_relaxed);
}

const char* priorityLetter(int priority)
{
    switch (priority) {
    case ANDROID_LOG_VERBOSE: return "V";
    case ANDROID_LOG_DEBUG: return "D";
    case ANDROID_LOG_INFO: return "I";
    case ANDROID_LOG_WARN: return "W";
    case ANDROID_LOG_ERROR: return "E";
    case ANDROID_LOG_FATAL: return "F";
    case ANDROID_LOG_SILENT: return "S";
    default: return "?";
    }
}

} // namespace nalo::androidlog

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...)
{
    using namespace nalo::androidlog;
    if (prio < gMinPriority.load(std::memory_order_relaxed) || fmt == nullptr) {
        return 0;
    }
    char stackLine[kStackLineBytes];
    va_list args;
    va_start(args, fmt);
    const int needed = std::vsnprintf(stackLine, sizeof stackLine, fmt, args);
    va_end(args);
    if (needed < 0) {
        return needed;
    }
    try {
        if (static_cast<size_t>(needed) < sizeof stackLine) {
            deliver(prio, tag, stackLine);
        } else {
            std::string heapLine(static_cast<size_t>(needed), '\0');
            va_start(args, fmt);
            std::vsnprintf(&heapLine[0], heapLine.size() + 1, fmt, args);
            va_end(args);
            deliver(prio, tag, heapLine.c_str());
        }
    } catch (...) {
        // A sink that throws (or an allocation failure) must never reach the
        // logging code, which may run on a transport thread.
        return -1;
    }
    return needed;
}
