/*
 * Builds an emulated link between two network namespaces out of VDE switches, tap devices and
 * wirefilter daemons, and takes it down again. create() makes the namespaces, switches, addresses
 * and routes; shape() then puts one filter on each direction and can be called again to change the
 * link. Whatever has to be removed is registered in one process-wide, mutex-guarded record before
 * it is made. Both the destructor and the signal thread clean up from that record, so an
 * interrupted run is removed too. Namespaces left by a process that no longer exists are found by
 * the pid in their name.
 */
#include "bench/link/netnsLink.h"

#include "tests/support/peerProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace nalo::bench {
namespace {

using namespace std::chrono_literals;

// Every command here (ip, sysctl, a daemon's parent) returns in
// milliseconds; the bound only catches a wedged system.
constexpr auto kCommandTimeout = 20s;
// A daemon writes its pid file and opens its tap shortly after its parent
// returns; this bounds the wait and its polling period.
constexpr auto kDaemonStartTimeout = 5s;
constexpr auto kDaemonPoll = 10ms;
// The pid of the making process and "-c" or "-s" follow this prefix; removeStaleNamespaces() reads
// the pid back, so the two must change together.
constexpr const char* kNamespacePrefix = "nalo-link-";

// The taps' hardware addresses are fixed, so the neighbour entries across
// the one-way paths need no lookup.
constexpr const char* kClientUpMac = "02:4e:4c:00:00:01";
constexpr const char* kClientDownMac = "02:4e:4c:00:00:02";
constexpr const char* kServerUpMac = "02:4e:4c:00:00:03";
constexpr const char* kServerDownMac = "02:4e:4c:00:00:04";
// Both namespaces use the same two tap names, which works because interface names are separate in
// each namespace.
constexpr const char* kUpTap = "nlup";
constexpr const char* kDownTap = "nldown";

// What the signal thread removes: namespaces and the pid files of daemons.
struct Made {
    // Guards the four sets below. It is not recursive, so killDaemon() and deleteNamespace(),
    // which are called with it held, must not lock it.
    std::mutex mutex;
    std::set<std::string> namespaces;
    // Shared by all links of the process; stopDaemons() tells them apart by the work directory at
    // the start of the path.
    std::set<std::string> pidFiles;
    std::set<pid_t> children;
    std::set<std::string> directories;
};
Made& made()
{
    static Made m;
    return m;
}

// Gives -1 for a missing, empty or unreadable file and for pids up to 1. This matters to kill(),
// where 0 means the caller's own process group and -1 every process it may signal.
pid_t readPid(const std::string& pidFile)
{
    std::ifstream in(pidFile);
    long pid = 0;
    in >> pid;
    return pid > 1 ? static_cast<pid_t>(pid) : -1;
}

// SIGKILL gives the daemon no chance to remove its pid file, so it is unlinked here. Otherwise
// startDaemon() would take the old pid for the new daemon's, as shape() reuses the same file
// names.
void killDaemon(const std::string& pidFile)
{
    const pid_t pid = readPid(pidFile);
    if (pid > 0) ::kill(pid, SIGKILL);
    ::unlink(pidFile.c_str());
}

// The result is ignored on purpose: a namespace may be registered but not yet made, and cleanup
// has to go on to the next one.
void deleteNamespace(const std::string& name)
{
    std::string output, error;
    NetnsLink::run(NetnsLink::ipProgram(), {"netns", "del", name}, &output, &error);
}

} // namespace

std::string NetnsLink::ipProgram()
{
    return testsupport::findProgram({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
}

// Runs a command to its end and returns true only for exit status 0. On failure error holds the
// command, and for a bad exit its output as well.
bool NetnsLink::run(const std::string& program, const std::vector<std::string>& args, std::string* output,
                    std::string* error)
{
    // mkstemp replaces the X's with a unique name and creates the file. The process logs to it by
    // name, so the descriptor can be closed at once.
    char logName[] = "/tmp/nalo-link-cmd.XXXXXX";
    const int fd = ::mkstemp(logName);
    if (fd < 0) {
        *error = "cannot make a temporary file";
        return false;
    }
    ::close(fd);
    // The joined text serves the error messages; the process gets the arguments as a list, with no
    // shell to split them.
    std::string command = program;
    for (const std::string& a : args) command += " " + a;
    bool ok = false;
    // Exceptions become an error text here, so callers check one return value and the log file is
    // unlinked on this path too.
    try {
        testsupport::PeerProcess process(program, args, logName);
        const std::optional<int> status = process.waitExit(kCommandTimeout);
        *output = process.log();
        if (!status) {
            *error = command + ": no exit within the time limit";
        } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            *error = command + ": failed: " + *output;
        } else {
            ok = true;
        }
    } catch (const std::exception& e) {
        *error = command + ": " + e.what();
    }
    ::unlink(logName);
    return ok;
}

// Process 4321 gets "nalo-link-4321-c" and "nalo-link-4321-s". Nothing is created yet, that is
// build()'s work.
NetnsLink::NetnsLink(std::string workDir)
    : workDir_(std::move(workDir)), clientNs_(kNamespacePrefix + std::to_string(::getpid()) + "-c"),
      serverNs_(kNamespacePrefix + std::to_string(::getpid()) + "-s")
{}

std::unique_ptr<NetnsLink> NetnsLink::create(const std::string& workDir, std::string* error)
{
    if (ipProgram().empty()) {
        *error = "ip (iproute2) is not installed";
        return nullptr;
    }
    std::unique_ptr<NetnsLink> link(new NetnsLink(workDir));
    // When build() fails, the unique_ptr destroys the half-built link, and the destructor removes
    // whatever exists by then.
    if (!link->build(error)) return nullptr;
    return link;
}

bool NetnsLink::build(std::string* error)
{
    const std::string ip = ipProgram();
    std::string out;
    for (const std::string& ns : {clientNs_, serverNs_}) {
        {
            std::lock_guard<std::mutex> lock(made().mutex);
            // Registered before it is made, so a signal between the two steps leaves nothing
            // behind.
            made().namespaces.insert(ns);
        }
        // Set before the first add, so the destructor deletes the namespaces even if a later step
        // fails.
        made_ = true;
        if (!run(ip, {"netns", "add", ns}, &out, error)) return false;
        // Packets of one flow come in on one tap and leave on the other, so
        // reverse-path filtering is off; IPv6 is off to keep its neighbour
        // discovery off the shaped link.
        if (!run(ip,
                 {"netns", "exec", ns, "sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0",
                  "net.ipv4.conf.default.rp_filter=0", "net.ipv6.conf.all.disable_ipv6=1",
                  "net.ipv6.conf.default.disable_ipv6=1"},
                 &out, error))
            return false;
        if (!run(ip, {"-n", ns, "link", "set", "lo", "up"}, &out, error)) return false;
    }
    struct Switch {
        const std::string& ns;
        const char* name;
        const char* tap;
        const char* mac;
    };
    // One switch per side and direction, so upstream and downstream frames never share a switch
    // and each direction can be shaped alone.
    const Switch switches[] = {{clientNs_, "client-up", kUpTap, kClientUpMac},
                               {clientNs_, "client-down", kDownTap, kClientDownMac},
                               {serverNs_, "server-up", kUpTap, kServerUpMac},
                               {serverNs_, "server-down", kDownTap, kServerDownMac}};
    for (const Switch& s : switches) {
        const std::string socket = workDir_ + "/" + s.name;
        if (!startDaemon(ip,
                         {"netns", "exec", s.ns, "vde_switch", "-d", "-p", socket + ".switch.pid", "-s",
                          socket, "-t", s.tap},
                         socket + ".switch.pid", error))
            return false;
        // The tap exists only once its switch runs, so its address is set after startDaemon(). It
        // must match the fixed neighbour entries added below.
        if (!run(ip, {"-n", s.ns, "link", "set", s.tap, "address", s.mac}, &out, error)) return false;
        if (!run(ip, {"-n", s.ns, "link", "set", s.tap, "up"}, &out, error)) return false;
    }
    // A /32 address brings no subnet route, so the explicit routes alone choose the tap. Each side
    // has its address on its up tap; the server's replies go to the hardware address of the
    // client's down tap. The chain runs in order, since a route needs its device up, and stops at
    // the first failure.
    const std::string client = std::string(kClientAddress) + "/32";
    const std::string server = std::string(kServerAddress) + "/32";
    // Upstream leaves the client on its up tap, downstream the server on its
    // down tap; each side takes the other's packets on its other tap.
    return run(ip, {"-n", clientNs_, "addr", "add", client, "dev", kUpTap}, &out, error) &&
           run(ip, {"-n", serverNs_, "addr", "add", server, "dev", kUpTap}, &out, error) &&
           run(ip, {"-n", clientNs_, "route", "add", server, "dev", kUpTap}, &out, error) &&
           run(ip, {"-n", serverNs_, "route", "add", client, "dev", kDownTap}, &out, error) &&
           run(ip,
               {"-n", clientNs_, "neigh", "add", kServerAddress, "lladdr", kServerUpMac, "dev", kUpTap, "nud",
                "permanent"},
               &out, error) &&
           run(ip,
               {"-n", serverNs_, "neigh", "add", kClientAddress, "lladdr", kClientDownMac, "dev", kDownTap,
                "nud", "permanent"},
               &out, error);
}

// Registers the pid file first, so a daemon is found by the cleanup even when this call fails. The
// program must put itself in the background: run() waits for the parent to exit.
bool NetnsLink::startDaemon(const std::string& program, const std::vector<std::string>& args,
                            const std::string& pidFile, std::string* error)
{
    {
        std::lock_guard<std::mutex> lock(made().mutex);
        made().pidFiles.insert(pidFile);
    }
    std::string out;
    if (!run(program, args, &out, error)) return false;
    const auto deadline = std::chrono::steady_clock::now() + kDaemonStartTimeout;
    // The parent's exit does not mean the pid is written yet; readPid() gives -1 until a number is
    // there.
    while (readPid(pidFile) <= 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            *error = pidFile + ": the daemon wrote no pid";
            return false;
        }
        std::this_thread::sleep_for(kDaemonPoll);
    }
    return true;
}

// Stops this link's daemons whose pid file ends in the suffix: ".filter.pid" takes the filters
// alone, ".pid" the switches as well.
void NetnsLink::stopDaemons(const std::string& pidFileSuffix)
{
    std::lock_guard<std::mutex> lock(made().mutex);
    for (auto it = made().pidFiles.begin(); it != made().pidFiles.end();) {
        const bool ours = it->compare(0, workDir_.size(), workDir_) == 0;
        // The size is compared first because the subtraction is unsigned and would wrap for a path
        // shorter than the suffix.
        const bool matches =
            it->size() >= pidFileSuffix.size() &&
            it->compare(it->size() - pidFileSuffix.size(), pidFileSuffix.size(), pidFileSuffix) == 0;
        if (ours && matches) {
            killDaemon(*it);
            it = made().pidFiles.erase(it);
        } else {
            ++it;
        }
    }
}

bool NetnsLink::shape(const KernelLinkShape& link, std::string* error)
{
    // The old filters go first, or two pairs would carry the same frames. The switches, taps and
    // routes stay up.
    stopDaemons(".filter.pid");
    const std::string up = workDir_ + "/up.filter.pid", down = workDir_ + "/down.filter.pid";
    return startDaemon("/usr/bin/wirefilter",
                       wirefilterArgs(link, workDir_ + "/client-up", workDir_ + "/server-up", up), up,
                       error) &&
           startDaemon("/usr/bin/wirefilter",
                       wirefilterArgs(link, workDir_ + "/server-down", workDir_ + "/client-down", down), down,
                       error);
}

// setns moves the calling thread alone; threads it starts later inherit the namespace, while those
// already running stay where they were. Sockets keep the namespace they were opened in.
bool NetnsLink::enterClientSide(std::string* error)
{
    const std::string path = "/run/netns/" + clientNs_;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path;
        return false;
    }
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (!ok) *error = "setns into " + clientNs_ + " failed";
    return ok;
}

// Gives arguments for the program at ipProgram(), not a complete command line.
std::vector<std::string> NetnsLink::inServerSide(const std::string& program,
                                                 const std::vector<std::string>& args) const
{
    std::vector<std::string> command{"netns", "exec", serverNs_, program};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

NetnsLink::~NetnsLink()
{
    // The daemons stop before the namespaces are deleted, because a process running inside a
    // namespace keeps it alive.
    stopDaemons(".pid");
    if (!made_) return;
    for (const std::string& ns : {clientNs_, serverNs_}) {
        deleteNamespace(ns);
        // The entry is erased after the deletion, so a signal in between still finds it. The lock
        // is not held while the command runs.
        std::lock_guard<std::mutex> lock(made().mutex);
        made().namespaces.erase(ns);
    }
}

// Call this before starting other threads: they inherit the blocked mask, and a thread without it
// could take the signal with its default action, ending the process with no cleanup.
void cleanUpOnSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) return;
        std::fprintf(stderr, "\nkernel_link_bench: signal %d, removing the emulated link\n", signal);
        std::lock_guard<std::mutex> lock(made().mutex); // held to the exit: nothing is made meanwhile
        for (const pid_t child : made().children) ::kill(child, SIGKILL);
        // Pid files are read before the directories go, since a directory may hold them.
        for (const std::string& pidFile : made().pidFiles) killDaemon(pidFile);
        for (const std::string& ns : made().namespaces) deleteNamespace(ns);
        for (const std::string& dir : made().directories) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
        ::_exit(128 + signal);
    }).detach();
}

void killOnSignal(int pid)
{
    std::lock_guard<std::mutex> lock(made().mutex);
    made().children.insert(pid);
}

// Once a child is reaped its pid can be reused, and the signal thread would then kill an unrelated
// process.
void forgetOnSignal(int pid)
{
    std::lock_guard<std::mutex> lock(made().mutex);
    made().children.erase(pid);
}

void removeOnSignal(const std::string& directory)
{
    std::lock_guard<std::mutex> lock(made().mutex);
    made().directories.insert(directory);
}

void removeStaleNamespaces()
{
    DIR* dir = ::opendir("/run/netns");
    if (dir == nullptr) return;
    // Names are collected first and deleted after closedir(), so the directory does not change
    // while it is read.
    std::vector<std::string> stale;
    const std::string prefix = kNamespacePrefix;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        // atol stops at the first non-digit, so "4321-c" gives 4321; a name without a number gives
        // 0 and is skipped.
        const long pid = std::atol(name.c_str() + prefix.size());
        // Signal 0 only probes for the process. ESRCH means it is gone; another error, such as a
        // lack of permission, means it still exists and its namespace is kept.
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : stale) deleteNamespace(name);
}

} // namespace nalo::bench
