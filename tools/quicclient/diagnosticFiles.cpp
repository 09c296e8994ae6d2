/*
 * Checks whether the paths given to --qlog and --keylog can be used. Both functions return an
 * empty string when they can, otherwise a message naming the option and the path.
 */
#include "diagnosticFiles.h"

#include "tools/common/uniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace nalo::tools {

std::string qlogDirectoryProblem(const std::string& dir)
{
    // With an error_code the lookup reports a missing path through status and does not throw.
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(dir, error);
    if (!std::filesystem::exists(status)) return "--qlog " + dir + ": no such directory";
    if (!std::filesystem::is_directory(status)) return "--qlog " + dir + ": not a directory";
    // Creating files in a directory takes search permission as well as write.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return "--qlog " + dir + ": not writable";
    return "";
}

std::string keyLogFileProblem(const std::string& path)
{
    // Opened (and created private) here, so GnuTLS only ever appends to it.
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return "--keylog " + path + ": " + std::strerror(errno);
    return "";
}

} // namespace nalo::tools
