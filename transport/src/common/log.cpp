/*
 * Formats transport log messages onto stderr; callers test logEnabled first, since logLine itself
 * writes whatever level it gets.
 */
#include "common/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace nalo::transport {

static int configuredLevel()
{
    // Read once, on first use; unset or non-numeric text gives 0, below every level.
    static const int level = [] {
        const char* v = std::getenv("NALO_TRANSPORT_LOG");
        return v ? std::atoi(v) : 0;
    }();
    return level;
}

bool logEnabled(LogLevel level)
{
    return configuredLevel() >= int(level);
}

void logLine(LogLevel level, const char* fmt, ...)
{
    static const char* names[] = {"", "error", "info", "debug"};
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "[transport %s] %s\n", names[int(level)], line);
}

} // namespace nalo::transport
