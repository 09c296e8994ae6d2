#pragma once

// What the stub liblog recorded: every __android_log_print and
// __android_log_write call with its raw arguments and the formatted line.

#include <string>
#include <vector>

namespace stubliblog {

struct Record {
    int priority;
    std::string tag;
    std::string format; // empty for __android_log_write
    std::string line;
};

// Returns the records since the last call and forgets them.
std::vector<Record> take();

} // namespace stubliblog
