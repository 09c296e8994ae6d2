/*
 * Writes each line to stderr under one mutex shared by all ServerLog objects, so their lines do
 * not mix.
 */
#include "serverLog.h"

#include <cstdio>
#include <mutex>

namespace nalo::tools {

void ServerLog::line(const std::string& text) const
{
    if (!enabled_) return;
    static std::mutex outputMutex;
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fprintf(stderr, "%s: %s\n", prefix_.c_str(), text.c_str());
}

} // namespace nalo::tools
