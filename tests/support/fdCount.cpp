/*
 * Counts descriptors by listing /proc/self/fd, which has one entry per open descriptor.
 */
#include "tests/support/fdCount.h"

#include <dirent.h>

namespace nalo::testsupport {

int openFdCount()
{
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent* entry = ::readdir(dir)) {
        // Skips "." and "..", which aren't descriptors.
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - 1; // the directory stream itself
}

} // namespace nalo::testsupport
