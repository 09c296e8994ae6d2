// The names of this process's threads, as top -H and profilers show them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace nalo::testsupport {

// The threads running now by id, each with its name (from
// /proc/self/task/*/comm); empty if /proc is unreadable.
std::map<long, std::string> threadsById();

// One name per thread running now; empty if /proc is unreadable.
std::vector<std::string> threadNames();

// Whether some thread's name starts with prefix.
bool hasThreadNamed(const std::string& prefix);

} // namespace nalo::testsupport
