/*
 * Runs a caller's script on each accepted connection in a background thread, and supplies the
 * reads, writes and teardown steps that scripts are built from. Two further classes hold loopback
 * ports on which connecting hangs or is refused. Socket failures during setup don't throw but show
 * in the object's state, so a test should check listening(), ready() or a port of 0 before relying
 * on it. Waits for the client go through one helper bounded by kPeerWait.
 */
#include "tests/support/loopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace nalo::testsupport {

namespace {

// True also when the peer has closed or the socket has an error, so the recv that follows must
// tell these from data. False means a timeout or a failed poll. A signal restarts the full wait.
bool waitReadable(int fd)
{
    pollfd pfd{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&pfd, 1, static_cast<int>(kPeerWait.count()));
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

} // namespace

LoopbackServer::LoopbackServer(Script script, int connections, int family)
{
    listenFd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return;
    sockaddr_storage address;
    std::memset(&address, 0, sizeof(address));
    socklen_t length;
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof(*v6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(*v4);
    }
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listenFd_, 8) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listenFd_);
        // Makes listening() return false and keeps the destructor from closing the descriptor a
        // second time.
        listenFd_ = -1;
        return;
    }
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    // Started last, once listenFd_ and port_ are final, since the thread uses the listening socket
    // without a lock.
    thread_ = std::thread(&LoopbackServer::serve, this, std::move(script), connections);
}

LoopbackServer::~LoopbackServer()
{
    // The thread polls and accepts on listenFd_, so it has to end before the socket is closed.
    join();
    if (listenFd_ >= 0) ::close(listenFd_);
}

void LoopbackServer::join()
{
    // The check allows repeated calls, such as a test's own join() followed by the destructor's,
    // and covers a failed setup where no thread was started.
    if (thread_.joinable()) thread_.join();
}

void LoopbackServer::serve(Script script, int connections)
{
    for (int i = 0; i < connections; ++i) {
        // If a client doesn't turn up within kPeerWait, the remaining connections are given up
        // too. A test that connects fewer times than it announced therefore waits that long in
        // join().
        if (!waitReadable(listenFd_)) return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // The descriptor is closed here after the script returns, so a script must not close it
        // itself: the number could already belong to another file.
        script(fd);
        ::close(fd);
    }
}

bool sendRaw(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

std::string readExactly(int fd, size_t count)
{
    std::string out(count, '\0');
    size_t done = 0;
    // The wait applies to each piece, not to the whole read. If the client closes after 8 of 12
    // bytes, the result is cut to 8, so callers learn of a short read from its size.
    while (done < count && waitReadable(fd)) {
        ssize_t got = ::recv(fd, &out[done], count - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    out.resize(done);
    return out;
}

std::string readUntilClose(int fd)
{
    std::string out;
    char chunk[65536];
    // A client that stays silent for kPeerWait ends the loop as well, so the result alone doesn't
    // prove that the client closed.
    while (waitReadable(fd)) {
        ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(chunk, static_cast<size_t>(got));
    }
    return out;
}

void pauseBetweenSegments(int fd)
{
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // Not a synchronisation: the client's result must be the same either way.
    // The pause only makes it likely that the client sees separate arrivals.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

void resetConnection(int fd)
{
    // Linger on with a time of 0 makes the later close discard unsent data and send a reset. That
    // close is the one in serve() after the script returns, so this should be a script's last
    // step.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ::shutdown(fd, SHUT_RD);
}

std::string packetHeader(const std::string& tag, uint32_t bodySize, uint32_t serviceId)
{
    std::string out = tag;
    for (uint32_t value : {bodySize, serviceId}) {
        // Lowest byte first, whatever the host's byte order: 258 becomes 2, 1, 0, 0. The tag is
        // copied as it is, so the header is 12 bytes long only with a 4-byte tag.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    }
    return out;
}

FullListener::FullListener()
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // A backlog of 0 holds one completed connection; the filler takes that place.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listenFd_, 0) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
    fillerFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes this handshake without an accept, so the connection stays in the queue
    // and fills it. ready_ becomes true only once that has happened; port_ alone doesn't prove the
    // queue is full.
    ready_ = fillerFd_ >= 0 && ::connect(fillerFd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
}

FullListener::~FullListener()
{
    // Both descriptors start at -1, so this also works when the constructor returned early.
    if (fillerFd_ >= 0) ::close(fillerFd_);
    if (listenFd_ >= 0) ::close(listenFd_);
}

RefusingPort::RefusingPort()
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // There is no listen call on purpose: a bound port without a listener answers connection
    // attempts with a reset. If a step fails, port_ stays 0.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port_ = ntohs(address.sin_port);
    }
}

RefusingPort::~RefusingPort()
{
    if (fd_ >= 0) ::close(fd_);
}

} // namespace nalo::testsupport
