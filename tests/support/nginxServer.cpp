/*
 * Runs nginx as a child process for tests, from a private folder under /tmp. The constructor
 * writes the served files and a random token, then tries up to four times to pick a port, write a
 * configuration naming it, spawn nginx and probe until the token comes back. The folder, token,
 * port and child pid are shared by these steps, and a pid of -1 means there is no child to stop.
 * The destructor stops the child before it removes the folder the child works in.
 */
#include "tests/support/nginxServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace nalo::testsupport {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// nginx starts in well under a second; the bound only matters when it cannot.
constexpr std::chrono::seconds NGINX_START_BOUND{10};
constexpr std::chrono::seconds NGINX_STOP_BOUND{5};
// Interval between readiness probes while nginx starts up.
constexpr std::chrono::milliseconds PROBE_INTERVAL{20};
// A port picked free may be taken again before nginx binds it (other suites
// run at once); a few fresh tries make that harmless.
constexpr int START_ATTEMPTS = 4;

// Binds to port 0 so that the kernel chooses an unused port, then reads the choice back with
// getsockname. Returns 0 when a step fails, which startOnFreshPort() counts as a failed attempt.
std::uint16_t pickFreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    // The port has to be released here, or nginx could not bind it.
    if (fd >= 0) ::close(fd);
    return port;
}

void writeFile(const fs::path& path, const std::string& content)
{
    // Lets a name with folders in it work: "a/b.txt" creates www/a first.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
    // A failed open also ends up here, because writing to a stream that did not open leaves it in
    // the failed state.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// With the daemon and the master process off, nginx stays the one process that was spawned, so
// signals and waitpid on pid_ reach the server itself. The pid file, logs and temporary paths lie
// under dir, so parallel instances do not share them and removing the folder clears them. The
// fixed reply is set between single quotes, so it must not contain one, and nginx would read a '$'
// in it as a variable.
std::string configText(const std::string& dir, std::uint16_t port)
{
    const std::string d = dir + "/";
    return "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n"
           "daemon off;\n"
           "master_process off;\n"
           "worker_processes 1;\n"
           "user root;\n"
           "pid " +
           d +
           "nginx.pid;\n"
           "error_log " +
           d +
           "error.log;\n"
           "events { worker_connections 64; }\n"
           "http {\n"
           "  access_log off;\n"
           "  client_body_temp_path " +
           d +
           "tmp_body;\n"
           "  proxy_temp_path " +
           d +
           "tmp_proxy;\n"
           "  fastcgi_temp_path " +
           d +
           "tmp_fastcgi;\n"
           "  uwsgi_temp_path " +
           d +
           "tmp_uwsgi;\n"
           "  scgi_temp_path " +
           d +
           "tmp_scgi;\n"
           "  default_type application/octet-stream;\n"
           "  types { text/plain txt; application/json json; }\n"
           "  gzip on;\n"
           "  gzip_min_length 16;\n"
           "  gzip_types text/plain application/json;\n"
           "  server {\n"
           "    listen 127.0.0.1:" +
           std::to_string(port) +
           ";\n"
           "    root " +
           d +
           "www;\n"
           "    location = /echo { default_type text/plain; echo_read_request_body; echo_request_body; }\n"
           "    location = /fixed { default_type application/json; return 200 '" +
           NGINX_FIXED_REPLY +
           "'; }\n"
           "  }\n"
           "}\n";
}

std::string randomToken()
{
    std::random_device rd;
    return std::to_string(rd()) + "-" + std::to_string(rd());
}

} // namespace

NginxServer::NginxServer(const std::map<std::string, std::string>& files)
{
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/nalo-http-nginx-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    readyToken_ = randomToken();
    for (const auto& [name, content] : files) writeFile(fs::path(dir_) / "www" / name, content);
    // Written after the caller's files, so a caller's own "ready.txt" is overwritten and the probe
    // still finds the token.
    writeFile(fs::path(dir_) / "www" / "ready.txt", readyToken_);

    for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
        if (startOnFreshPort()) return;
    }
    // The log must be read before the folder goes. The removal is done here because a constructor
    // that throws never gets its destructor run.
    std::string log;
    std::ifstream in(fs::path(dir_) / "error.log");
    std::getline(in, log, '\0');
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    throw std::runtime_error("nginx did not start: " + log);
}

NginxServer::~NginxServer()
{
    stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

bool NginxServer::startOnFreshPort()
{
    port_ = pickFreePort();
    if (port_ == 0) return false;
    const std::string conf = dir_ + "/nginx.conf";
    // Rewritten on each attempt, since the port is part of the text.
    writeFile(conf, configText(dir_, port_));

    const std::string prefix = dir_ + "/";
    const std::string errorLog = dir_ + "/error.log";
    // argv holds pointers into these strings, so args must stay unchanged until the spawn. The -e
    // option gives nginx its error log before it has read the configuration, so early failures are
    // logged there too.
    std::vector<std::string> args = {NGINX_BINARY, "-p", prefix, "-c", conf, "-e", errorLog};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, NGINX_BINARY, nullptr, nullptr, argv.data(), environ) != 0) {
        // The value of pid_ is unspecified after a failed spawn; -1 keeps stop() from signalling
        // some other process.
        pid_ = -1;
        return false;
    }

    const auto deadline = Clock::now() + NGINX_START_BOUND;
    while (Clock::now() < deadline) {
        int status = 0;
        // WNOHANG yields 0 while the child runs. Getting the pid back means the child is now
        // reaped and its number may be reused, so pid_ is cleared.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) { // exited: most likely the port was taken
            pid_ = -1;
            return false;
        }
        if (isServingUs()) return true;
        std::this_thread::sleep_for(PROBE_INTERVAL); // nothing to wait on but the port itself
    }
    // The child is still running but never answered. It has to end before the next attempt
    // overwrites pid_.
    stop();
    return false;
}

// True once the port answers with our readiness token, so a stranger that took
// the port in between cannot pass for our nginx.
bool NginxServer::isServingUs() const
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // One second per blocking socket call, so a listener that accepts and stays silent cannot hang
    // the probe; the start deadline is only checked between probes.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        // "Connection: close" makes the server end the connection after its reply, which ends the
        // receive loop. No Accept-Encoding is sent, so the token arrives as plain text although
        // gzip is on.
        const std::string probe = "GET /ready.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        if (::send(fd, probe.data(), probe.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(probe.size())) {
            char buf[1024];
            ssize_t got;
            while ((got = ::recv(fd, buf, sizeof(buf), 0)) > 0)
                reply.append(buf, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    // After a failed connect or send the reply is empty and cannot contain the token, so the
    // result is false.
    return reply.find(readyToken_) != std::string::npos;
}

void NginxServer::stop()
{
    // Makes a second call harmless, as when a failed start has already stopped the child.
    if (pid_ <= 0) return;
    // A pidfd becomes readable when the process exits: the exit is awaited,
    // bounded, and a nginx that ignores SIGTERM is killed.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    ::kill(pid_, SIGTERM);
    if (pidFd >= 0) {
        pollfd pfd{pidFd, POLLIN, 0};
        // poll gives 0 when the 5000 ms run out and -1 on an error; both lead to SIGKILL, so the
        // blocking waitpid below can finish.
        if (::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(NGINX_STOP_BOUND).count())) <= 0) {
            ::kill(pid_, SIGKILL);
        }
        ::close(pidFd);
    } else {
        ::kill(pid_, SIGKILL);
    }
    // Reaps the child whichever signal ended it; otherwise it would remain a zombie.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

} // namespace nalo::testsupport
