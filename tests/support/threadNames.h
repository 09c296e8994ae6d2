// The names of this process's threads, as top -H and profilers show them.
#pragma once

#include <string>
#include <vector>

namespace nalo::testsupport {

// One name per thread running now (from /proc/self/task/*/comm); empty if
// /proc is unreadable.
std::vector<std::string> threadNames();

// Whether some thread's name starts with prefix.
bool hasThreadNamed(const std::string& prefix);

} // namespace nalo::testsupport
