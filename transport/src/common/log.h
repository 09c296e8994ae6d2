// The transport's one log sink. Quiet unless NALO_TRANSPORT_LOG is set to
// a level (1 = errors, 2 = info, 3 = debug); never logs keys or tickets.
#pragma once

namespace nalo::transport {

enum class LogLevel { Error = 1, Info = 2, Debug = 3 };

bool logEnabled(LogLevel level);
void logLine(LogLevel level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#define NALO_TLOG(level, ...)                                                                                \
    do {                                                                                                     \
        if (::nalo::transport::logEnabled(level)) ::nalo::transport::logLine(level, __VA_ARGS__);            \
    } while (0)

} // namespace nalo::transport
