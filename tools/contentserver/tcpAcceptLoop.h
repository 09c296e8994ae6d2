// A small threaded TCP server frame for the sample servers: listens on a
// loopback (or any given) address, runs a handler per accepted connection on
// its own thread, and stops promptly: stop() wakes every wait of the accept
// loop and of the handlers through one stop signal, then joins all threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace nalo::tools {

// What a handler gets besides its socket: bounded, stop-aware I/O.
class TcpPeer {
public:
    TcpPeer(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}
    int fd() const { return fd_; }
    // Reads exactly length bytes. False on error, early close, stop, or when
    // nothing arrives for timeout.
    bool readExact(void* data, size_t length, std::chrono::milliseconds timeout) const;
    // Reads what is available (at most length). Count read, 0 on close, -1 on
    // error, stop or timeout.
    long readSome(void* data, size_t length, std::chrono::milliseconds timeout) const;
    // Writes every byte; false on error, stop, a closed peer or a stall.
    bool writeAll(const void* data, size_t length, std::chrono::milliseconds timeout) const;

private:
    // Waits until fd_ is ready for events; false on stop, error or timeout.
    bool waitFor(short events, std::chrono::milliseconds timeout) const;
    int fd_;
    int stopFd_;
};

class TcpAcceptLoop {
public:
    using Handler = std::function<void(const TcpPeer& peer)>;

    TcpAcceptLoop() = default;
    ~TcpAcceptLoop(); // stops
    TcpAcceptLoop(const TcpAcceptLoop&) = delete;
    TcpAcceptLoop& operator=(const TcpAcceptLoop&) = delete;

    // Binds bindAddress:port (IPv4 or IPv6 literal; port 0 = ephemeral) and
    // starts accepting. The handler runs once per connection; the socket is
    // closed when it returns.
    bool start(const std::string& bindAddress, uint16_t port, Handler handler, std::string* error);
    uint16_t port() const { return port_; }
    void stop();

private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void acceptLoop();
    void reapFinished(bool all);

    Handler handler_;
    int listenFd_ = -1;
    int stopFd_ = -1; // eventfd: readable once stop() ran
    uint16_t port_ = 0;
    std::thread acceptThread_;
    std::mutex workersMutex_;
    std::list<Worker> workers_;
};

} // namespace nalo::tools
