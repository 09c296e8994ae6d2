/*
 * Spawns a child with posix_spawn and follows it through a pidfd and /proc. The two port waits
 * poll until a socket inode among the child's descriptors also appears in the kernel's UDP tables,
 * and they ask waitExit first, so a dead child ends them early. waitExit and stop share
 * exitStatus_, which is set when the child is reaped; after that neither uses the pid, which the
 * kernel may give to another process.
 */
#include "tests/support/peerProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace nalo::testsupport {
namespace {

// How long a peer gets to exit after SIGTERM before it is killed.
constexpr std::chrono::milliseconds kStopGrace{2000};
// /proc offers no notification for a new socket; this is the polling period
// while waiting for the peer to bind.
constexpr std::chrono::milliseconds kPortPollInterval{10};

// An open socket appears in /proc/<pid>/fd as a link reading "socket:[12345]", and the number is
// the inode under which /proc/net/udp lists it. If the directory cannot be opened the set is
// empty.
std::set<unsigned long> socketInodes(pid_t pid)
{
    std::set<unsigned long> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return inodes;
    while (dirent* entry = ::readdir(d)) {
        char target[64] = {};
        const std::string link = dir + "/" + entry->d_name;
        // readlink does not terminate its result; the zeroed buffer and the one byte held back do.
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        unsigned long inode = 0;
        if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    ::closedir(d);
    return inodes;
}

// Port of a UDP socket (IPv4 or IPv6 table) whose inode is in the set; 0 if none.
std::vector<uint16_t> udpPortsOf(const std::set<unsigned long>& inodes)
{
    std::vector<uint16_t> ports;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            // The queue and timer columns are pairs joined by a colon, so each reads as one string
            // and nine strings precede the inode.
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            if (inodes.count(inode) == 0) continue;
            // A connected socket (a resolver's query, say) is not one the
            // peer serves on: that one has no remote end.
            if (remote.substr(remote.rfind(':') + 1) != "0000") continue;
            // The local column is a hex address, a colon and a hex port: "0100007F:1F90" gives
            // 0x1F90, port 8080.
            const size_t colon = local.rfind(':');
            if (colon != std::string::npos)
                ports.push_back(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
        }
    }
    return ports;
}

} // namespace

std::string findProgram(const std::vector<std::string>& candidates)
{
    for (const std::string& path : candidates) {
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& logFile, const std::string& workDir)
    : logFile_(logFile)
{
    std::vector<std::string> argvStrings{program};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into argvStrings, which is complete by now; adding to it later could move
    // the strings.
    for (std::string& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries these actions out in the order they are added. The log is opened before
    // the change of directory, so a relative logFile counts from the caller's directory, while a
    // relative program path is looked up from workDir.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Sharing one open file keeps a single write offset, so stdout and stderr do not overwrite
    // each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    // A caller that blocks its stop signals (to take them in one thread)
    // must not hand that mask on: the peer would never see SIGTERM.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, stopSignals;
    sigemptyset(&none);
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &none);
    // An ignored signal stays ignored across exec, so clearing the mask alone would not be enough.
    // Both attributes take effect only through the flags set next.
    posix_spawnattr_setsigdefault(&attributes, &stopSignals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program);
    }
    // A pidfd becomes readable when the process exits, which lets waitExit poll for the exit with
    // a timeout.
    pidFd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
}

PeerProcess::~PeerProcess()
{
    stop();
}

uint16_t PeerProcess::waitUdpPort(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitExit(std::chrono::milliseconds(0))) return 0;
        const std::vector<uint16_t> ports = udpPortsOf(socketInodes(pid_));
        // The ports come in table order, IPv4 before IPv6.
        if (!ports.empty()) return ports.front();
        std::this_thread::sleep_for(kPortPollInterval);
    }
    return 0;
}

bool PeerProcess::waitHoldsUdpPort(uint16_t port, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitExit(std::chrono::milliseconds(0))) return false;
        const std::vector<uint16_t> ports = udpPortsOf(socketInodes(pid_));
        // The peer may hold other UDP sockets as well, so the whole list is searched.
        if (std::find(ports.begin(), ports.end(), port) != ports.end()) return true;
        std::this_thread::sleep_for(kPortPollInterval);
    }
    return false;
}

std::optional<int> PeerProcess::waitExit(std::chrono::milliseconds timeout)
{
    // waitpid can collect a child only once, so a status already taken is kept and handed out
    // again.
    if (exitStatus_ || pid_ < 0) return exitStatus_;
    if (pidFd_.valid()) {
        pollfd fd{pidFd_.get(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    }
    // Once poll has reported the pidfd the child has exited, so the blocking waitpid returns at
    // once.
    int status = 0;
    // Without a pidfd (old kernels) this degrades to a non-blocking check.
    if (::waitpid(pid_, &status, pidFd_.valid() ? 0 : WNOHANG) == pid_) exitStatus_ = status;
    return exitStatus_;
}

void PeerProcess::stop()
{
    // Makes a second call harmless, such as the destructor's after an explicit stop().
    if (pid_ < 0 || exitStatus_) return;
    ::kill(pid_, SIGTERM);
    if (!waitExit(kStopGrace)) {
        ::kill(pid_, SIGKILL);
        // SIGKILL cannot be caught or ignored, so this wait needs no timeout.
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_) exitStatus_ = status;
    }
}

std::string PeerProcess::log() const
{
    // The file is read afresh on each call, so a running peer's output so far can be read too; a
    // file that cannot be opened gives an empty string.
    std::ifstream in(logFile_);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace nalo::testsupport
