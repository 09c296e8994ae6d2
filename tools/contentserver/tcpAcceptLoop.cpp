/*
 * Accepts TCP connections on one thread and runs the handler for each on a thread of its own.
 * Every wait polls its socket together with a shared eventfd, so a single write to that eventfd
 * ends them all. The accept loop adds workers to a list and joins finished ones as new connections
 * arrive; stop() joins the rest. Descriptors are closed only after the threads that poll them have
 * been joined.
 */
#include "tcpAcceptLoop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nalo::tools {

namespace {

// Connections served at once. The sample servers answer one small request
// per connection; more than this at once means something is flooding them,
// and extra connections are closed at once instead of growing threads.
constexpr size_t kMaxConcurrentConnections = 64;

// Pending connections the kernel keeps for us between accepts.
constexpr int kListenBacklog = 64;

// poll() takes an int, so longer timeouts are capped: 3000000000 ms would otherwise turn negative,
// which poll() treats as waiting forever.
int toMs(std::chrono::milliseconds timeout)
{
    return timeout.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(timeout.count());
}

} // namespace

bool TcpPeer::waitFor(short events, std::chrono::milliseconds timeout) const
{
    pollfd fds[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, toMs(timeout));
        // A signal restarts the wait with the full timeout.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // Tested first, so a stop wins even when the socket is ready too.
        if (fds[1].revents != 0) return false; // stopping
        return fds[0].revents != 0;            // ready, or an error the next call reports
    }
}

// Loops because TCP may deliver the bytes in pieces. The timeout applies to each piece, not to the
// whole read, and a length of 0 succeeds at once.
bool TcpPeer::readExact(void* data, size_t length, std::chrono::milliseconds timeout) const
{
    auto* bytes = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        const long n = readSome(bytes + done, length - done, timeout);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

long TcpPeer::readSome(void* data, size_t length, std::chrono::milliseconds timeout) const
{
    if (length == 0) return 0;
    for (;;) {
        if (!waitFor(POLLIN, timeout)) return -1;
        // Non-blocking even after poll(), since readiness can be gone by now and a blocking recv()
        // would not notice a stop. EAGAIN leads back to the wait.
        const ssize_t n = ::recv(fd_, data, length, MSG_DONTWAIT);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return -1;
    }
}

bool TcpPeer::writeAll(const void* data, size_t length, std::chrono::milliseconds timeout) const
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        if (!waitFor(POLLOUT, timeout)) return false;
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and by default end the process. A short send advances done and the loop sends the rest.
        const ssize_t n = ::send(fd_, bytes + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return false;
    }
    return true;
}

TcpAcceptLoop::~TcpAcceptLoop()
{
    stop();
}

bool TcpAcceptLoop::start(const std::string& bindAddress, uint16_t port, Handler handler, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error != nullptr) *error = why;
        if (listenFd_ >= 0) ::close(listenFd_);
        if (stopFd_ >= 0) ::close(stopFd_);
        listenFd_ = stopFd_ = -1;
        return false;
    };
    if (listenFd_ >= 0) return fail("already started");

    // Large enough for either address family; v4 and v6 are two views of the same bytes.
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, bindAddress.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, bindAddress.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        return fail("not an IPv4 or IPv6 address: " + bindAddress);
    }

    listenFd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&storage), length) != 0)
        return fail("bind " + bindAddress + ":" + std::to_string(port) + ": " + std::strerror(errno));
    if (::listen(listenFd_, kListenBacklog) != 0) return fail(std::string("listen: ") + std::strerror(errno));
    // Reads back the address actually bound, which turns a requested port 0 into the one the
    // kernel chose.
    socklen_t boundLength = sizeof storage;
    if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&storage), &boundLength) != 0)
        return fail(std::string("getsockname: ") + std::strerror(errno));
    port_ = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);

    // The eventfd and the handler must be in place before the thread starts, because it uses both
    // without a lock.
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
    handler_ = std::move(handler);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void TcpAcceptLoop::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents != 0) return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue; // the peer gave up already, or a transient error
        // Frees the slots of finished workers before the limit is checked. It must stay above the
        // lock, as it takes the same non-recursive mutex.
        reapFinished(false);
        std::lock_guard<std::mutex> lock(workersMutex_);
        // With 64 workers still listed, the next connection is closed without reaching the
        // handler.
        if (workers_.size() >= kMaxConcurrentConnections) {
            ::close(fd);
            continue;
        }
        // A std::list element keeps its address when others are added or it is spliced away, so
        // the thread's reference to its worker stays valid.
        workers_.emplace_back();
        Worker& worker = workers_.back();
        worker.thread = std::thread([this, fd, &worker] {
            handler_(TcpPeer(fd, stopFd_));
            ::close(fd);
            // Set last, so joining a worker marked done hardly waits.
            worker.done = true;
        });
    }
}

// Moves the chosen workers to a local list under the lock and joins them after releasing it. With
// all set, it also waits for handlers still running.
void TcpAcceptLoop::reapFinished(bool all)
{
    std::list<Worker> finished;
    {
        std::lock_guard<std::mutex> lock(workersMutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            // Taken before the splice, after which the iterator belongs to the other list.
            auto next = std::next(it);
            if (all || it->done) finished.splice(finished.end(), workers_, it);
            it = next;
        }
    }
    for (Worker& worker : finished) worker.thread.join();
}

// Must not be called from a handler, whose own thread it would try to join. A repeated call
// returns at once because stopFd_ is -1 by then.
void TcpAcceptLoop::stop()
{
    if (stopFd_ < 0) return;
    // An eventfd takes an 8-byte integer. Nobody reads it back, so it stays readable for every
    // waiter.
    const uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one); // wakes the accept loop and every handler wait
    // The accept thread goes first, so no worker can be added while the rest are collected.
    if (acceptThread_.joinable()) acceptThread_.join();
    reapFinished(true);
    ::close(listenFd_);
    ::close(stopFd_);
    listenFd_ = stopFd_ = -1;
    port_ = 0;
}

} // namespace nalo::tools
