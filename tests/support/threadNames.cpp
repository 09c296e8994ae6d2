/*
 * Scans /proc/self/task afresh on each call and builds the name list and the prefix check on that
 * one scan, so results are snapshots that may be outdated on return.
 */
#include "threadNames.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>

namespace nalo::testsupport {

std::map<long, std::string> threadsById()
{
    std::map<long, std::string> threads;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return threads;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name); // a thread that ended meanwhile keeps an empty name
        threads.emplace(std::strtol(entry->d_name, nullptr, 10), name);
    }
    ::closedir(tasks);
    return threads;
}

std::vector<std::string> threadNames()
{
    std::vector<std::string> names;
    // Threads that ended during the scan have an empty name and are left out.
    for (const auto& [id, name] : threadsById())
        if (!name.empty()) names.push_back(name);
    return names;
}

bool hasThreadNamed(const std::string& prefix)
{
    // Searching from position 0 matches only at the start. Linux cuts thread names to 15
    // characters, so a longer prefix finds nothing.
    for (const std::string& name : threadNames())
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

} // namespace nalo::testsupport
