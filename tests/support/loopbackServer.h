#pragma once

// A scripted TCP peer on 127.0.0.1 (or ::1) with an ephemeral port. It accepts
// a fixed number of connections one after another and runs the script on each;
// the script decides what to read, what to send, in which pieces, and when to
// close. Every wait in here is bounded so a broken client cannot hang a test.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace nalo::testsupport {

class LoopbackServer {
public:
    using Script = std::function<void(int fd)>;

    explicit LoopbackServer(Script script, int connections = 1, int family = AF_INET);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const { return port_; }
    bool listening() const { return listenFd_ >= 0; }
    // Waits until every connection has been served and closed.
    void join();

private:
    void serve(Script script, int connections);

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Script helpers. Each is bounded by kPeerWait.
constexpr std::chrono::milliseconds kPeerWait{5000};

bool sendRaw(int fd, const std::string& bytes);
std::string readExactly(int fd, size_t count);
// Reads until the client closes; returns what arrived.
std::string readUntilClose(int fd);
// Disables Nagle so that each sendRaw leaves as its own segment, then gives
// the previous one time to arrive on its own before the next.
void pauseBetweenSegments(int fd);
// Closes with a reset instead of an orderly close.
void resetConnection(int fd);

// A 12-byte content-service header: tag, body size, service id (little-endian).
std::string packetHeader(const std::string& tag, uint32_t bodySize, uint32_t serviceId);

// A loopback listener that never accepts and whose queue is already full, so
// that the kernel drops further connection attempts and they hang until the
// connecting side gives up.
class FullListener {
public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    uint16_t port() const { return port_; }
    bool ready() const { return ready_; }

private:
    int listenFd_ = -1;
    int fillerFd_ = -1;
    uint16_t port_ = 0;
    bool ready_ = false;
};

// Holds a loopback port bound but not listening, so connects to it are
// refused and no other program can take it meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

} // namespace nalo::testsupport
