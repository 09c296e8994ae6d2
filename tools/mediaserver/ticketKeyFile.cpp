/*
 * Fills a fixed 64-byte buffer from a file and zeroes it when the object dies. Loading opens the
 * file first and then checks type, mode and size on the open descriptor, so the checks and the
 * read concern the same file. A refusal before the read leaves the buffer as it was.
 */
#include "ticketKeyFile.h"

#include "tools/common/uniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nalo::tools {

namespace {

void wipe(void* data, size_t size)
{
    // volatile: the compiler may not drop stores to memory about to die.
    auto* p = static_cast<volatile uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) p[i] = 0;
}

} // namespace

TicketKeyMaterial::~TicketKeyMaterial()
{
    wipe(bytes_.data(), bytes_.size());
}

bool TicketKeyMaterial::load(const std::string& path, std::string& error)
{
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; O_CLOEXEC
    // keeps the descriptor out of programs started by exec.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        error = "cannot open the ticket key file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "the ticket key file " + path + " is not a regular file";
        return false;
    }
    // Mode 0640 leaves 0040 after the mask and is refused; 0600 leaves 0 and passes.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = "the ticket key file " + path + " is open to group or others; chmod 600 it";
        return false;
    }
    if (info.st_size != static_cast<off_t>(kSize)) {
        error = "the ticket key file " + path + " must hold exactly " + std::to_string(kSize) +
                " bytes, not " + std::to_string(static_cast<long long>(info.st_size)) +
                " (make one with: head -c 64 /dev/urandom)";
        return false;
    }
    size_t got = 0;
    // A read may return fewer bytes than asked, say 40 and then 24, so the loop goes on until 64
    // are in.
    while (got < kSize) {
        const ssize_t n = ::read(fd.get(), bytes_.data() + got, kSize - got);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended early, for example because it shrank after fstat; the partial
        // key is wiped before returning.
        if (n <= 0) {
            wipe(bytes_.data(), bytes_.size());
            error = "cannot read the ticket key file " + path;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

} // namespace nalo::tools
