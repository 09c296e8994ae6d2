/*
 * Routes formatted prints to standard output or to a sink the app installs. Both functions share
 * one mutex-guarded state; printText copies the sink's handle under the lock, then formats and
 * delivers after releasing it. Several threads can therefore be inside the sink at once, and a
 * sink may itself print.
 */
#include "quicclient/utils/printSink.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace quicclient::quic::quicutils {

namespace {

// Prints fit here; a longer one (a long channel name) is formatted on the heap.
constexpr size_t kPrintBufferBytes = 256;

struct SinkState {
    std::mutex mutex;
    bool isSet = false; // false: standard output
    std::shared_ptr<const PrintSink> sink;
};

SinkState& state()
{
    static SinkState s;
    return s;
}

void deliver(const PrintSink& sink, const char* text)
{
    try {
        sink(text);
    } catch (...) {
        // The app's exception must not unwind through the library (or a
        // transport thread).
    }
}

} // namespace

void setPrintSink(PrintSink sink)
{
    SinkState& s = state();
    auto shared = std::make_shared<const PrintSink>(std::move(sink));
    std::lock_guard<std::mutex> lock(s.mutex);
    // Nothing sets this back to false, so an empty sink means silence, not a return to standard
    // output.
    s.isSet = true;
    s.sink = std::move(shared);
}

void printText(const char* format, ...)
{
    SinkState& s = state();
    std::shared_ptr<const PrintSink> sink;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.isSet) {
            if (!s.sink || !*s.sink) {
                return; // silenced
            }
            // This handle keeps the sink alive if another thread replaces it during delivery.
            sink = s.sink;
        }
    }
    va_list args;
    va_start(args, format);
    if (!sink) {
        std::vprintf(format, args);
        va_end(args);
        return;
    }
    char buffer[kPrintBufferBytes];
    va_list copy;
    // The first vsnprintf uses up args, so the heap pass needs its own copy.
    va_copy(copy, args);
    const int needed = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (needed < 0) {
        va_end(copy);
        return;
    }
    // needed excludes the terminator: 255 characters fit the buffer, 256 take the heap path.
    if (static_cast<size_t>(needed) < sizeof buffer) {
        va_end(copy);
        deliver(*sink, buffer);
        return;
    }
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, copy);
    va_end(copy);
    text.pop_back();
    deliver(*sink, text.c_str());
}

} // namespace quicclient::quic::quicutils
