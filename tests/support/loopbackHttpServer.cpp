/*
 * Accepts connections on one background thread and serves them one at a time: read a request,
 * record it, then send the scripted reply or stay silent. Each poll on that thread also watches
 * the read end of a pipe, so the destructor can end it by closing the write end. The mutex guards
 * requests_ and connections_, which tests read from their own thread. The port, script and
 * descriptors are set before the thread starts and need no lock.
 */
#include "tests/support/loopbackHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace nalo::testsupport {

namespace {

// No single wait of the fixture lasts longer; a client under test that hangs
// makes the fixture give up instead of hanging the suite.
constexpr int FIXTURE_WAIT_MS = 5000;

// Header names are case-insensitive, hence the lower-case copy. The leading line break keeps a
// name such as x-content-length from matching, and 17 is the length of the search string. Without
// the header the body length is 0.
std::size_t requestBodyLength(const std::string& head)
{
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

} // namespace

LoopbackHttpServer::LoopbackHttpServer(ServerScript script, int family) : script_(std::move(script))
{
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    listenFd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket");
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        len = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(sockaddr_in);
    }
    // The address was zeroed, so bind gets port 0 and the kernel picks a free one. getsockname
    // writes the choice back into addr, where port_ is read from.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("bind/listen");
    }
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    thread_ = std::thread([this] { run(); });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    ::close(stopPipe_[1]); // wakes every wait of the thread
    // The thread may still be using stopPipe_[0] and listenFd_, so both are closed only after it
    // has ended.
    thread_.join();
    ::close(stopPipe_[0]);
    ::close(listenFd_);
}

std::vector<std::string> LoopbackHttpServer::requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int LoopbackHttpServer::connections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

int LoopbackHttpServer::awaitConnections(int count)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before the first sleep, so connections accepted earlier count. On a
    // timeout the lower count is returned, and the caller has to compare it.
    accepted_.wait_for(lock, std::chrono::milliseconds(FIXTURE_WAIT_MS),
                       [&] { return connections_ >= count; });
    return connections_;
}

void LoopbackHttpServer::holdOpen(int fd)
{
    char buf[4096];
    for (;;) {
        pollfd pfds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        // Closing the pipe's write end shows up as POLLHUP, which poll reports without being
        // asked, so the test is for a nonzero revents. Data from the client restarts the wait, so
        // the limit applies to silence.
        if (::poll(pfds, 2, FIXTURE_WAIT_MS) <= 0 || pfds[1].revents != 0) return;
        if (::recv(fd, buf, sizeof(buf), 0) <= 0) return; // the client has gone
    }
}

void LoopbackHttpServer::run()
{
    for (;;) {
        pollfd pfds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(pfds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (pfds[1].revents != 0) return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            // The lock ends with this block because serve() takes the same mutex to record the
            // request.
            std::lock_guard<std::mutex> lock(mutex_);
            ++connections_;
        }
        accepted_.notify_all();
        serve(fd);
        ::close(fd);
    }
}

void LoopbackHttpServer::serve(int fd)
{
    std::string request;
    // npos means the head isn't complete yet. Once it is, wanted is the full size: a 40-byte head
    // with a content length of 5 gives 40 + 4 + 5 = 49.
    std::size_t wanted = std::string::npos;
    std::vector<char> buf(64 * 1024);
    while (wanted == std::string::npos || request.size() < wanted) {
        pollfd pfds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        // A timeout or stop leaves without recording anything, whereas a client that closes early
        // still gets its partial request recorded below.
        if (::poll(pfds, 2, FIXTURE_WAIT_MS) <= 0 || pfds[1].revents != 0) return;
        const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
        if (got <= 0) break;
        request.append(buf.data(), static_cast<std::size_t>(got));
        if (wanted == std::string::npos) {
            // Searches everything received so far, so a blank line split across two reads is
            // found.
            const std::size_t headEnd = request.find("\r\n\r\n");
            if (headEnd != std::string::npos)
                wanted = headEnd + 4 + requestBodyLength(request.substr(0, headEnd));
        }
    }
    {
        // Recorded before replying, so a test that has its reply also finds the request in
        // requests().
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }
    if (script_.silent) {
        holdOpen(fd);
        return;
    }
    std::size_t sent = 0;
    while (sent < script_.reply.size()) {
        const ssize_t n = ::send(fd, script_.reply.data() + sent, script_.reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return; // the client gave up (e.g. at its size cap)
        sent += static_cast<std::size_t>(n);
    }
    if (!script_.closeAfter) holdOpen(fd);
}

} // namespace nalo::testsupport
