#include "threadNames.h"

#include <dirent.h>

#include <fstream>

namespace nalo::testsupport {

std::vector<std::string> threadNames()
{
    std::vector<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return names;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    ::closedir(tasks);
    return names;
}

bool hasThreadNamed(const std::string& prefix)
{
    for (const std::string& name : threadNames())
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

} // namespace nalo::testsupport
