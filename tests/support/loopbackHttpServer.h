#pragma once

// A scripted HTTP peer on a loopback port for the client's exchange tests.
// It listens on an ephemeral port, serves connections one after another, reads
// each request (head and Content-Length body), records it and answers with the
// same scripted reply. Every wait is bounded; the destructor stops it.

#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nalo::testsupport {

struct ServerScript {
    std::string reply;      // bytes sent after the request has been read
    bool closeAfter = true; // close the connection after the reply, or keep it open until stopped
    bool silent = false;    // send nothing at all, keep the connection open until stopped
};

class LoopbackHttpServer {
public:
    // family: AF_INET (127.0.0.1) or AF_INET6 (::1).
    explicit LoopbackHttpServer(ServerScript script, int family = AF_INET);
    ~LoopbackHttpServer();

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Requests read so far, each head and body as received.
    std::vector<std::string> requests();
    // Connections accepted so far.
    int connections();
    // Waits until at least count connections have been accepted (a client may
    // finish its side before this thread has got round to accepting), at most
    // for the fixture's own wait bound. The count then.
    int awaitConnections(int count);

private:
    void run();
    void serve(int fd);
    // Keeps the connection open until the client closes it or the server stops.
    void holdOpen(int fd);

    ServerScript script_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable accepted_;
    std::vector<std::string> requests_;
    int connections_ = 0;
    std::thread thread_;
};

} // namespace nalo::testsupport
