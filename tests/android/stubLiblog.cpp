// A stub liblog: keeps each call's priority, tag, format and formatted line
// in memory for the Android-branch tests instead of writing to logd.

#include "stubLiblog.h"

#include <android/log.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace stubliblog {
namespace {

std::mutex& recordsMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<Record>& records()
{
    static std::vector<Record> all;
    return all;
}

void keep(Record record)
{
    std::lock_guard<std::mutex> lock(recordsMutex());
    records().push_back(std::move(record));
}

} // namespace

std::vector<Record> take()
{
    std::lock_guard<std::mutex> lock(recordsMutex());
    std::vector<Record> taken;
    taken.swap(records());
    return taken;
}

} // namespace stubliblog

extern "C" int __android_log_write(int prio, const char* tag, const char* text)
{
    stubliblog::keep({prio, tag ? tag : "", "", text ? text : ""});
    return 1;
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list sizing;
    va_copy(sizing, args);
    const int needed = std::vsnprintf(nullptr, 0, fmt, sizing);
    va_end(sizing);
    std::string line(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
    if (needed > 0) std::vsnprintf(&line[0], line.size() + 1, fmt, args);
    va_end(args);
    stubliblog::keep({prio, tag ? tag : "", fmt ? fmt : "", line});
    return needed;
}
