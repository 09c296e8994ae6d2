// A tiny HTTP/1.1 server for the demo's GET and POST: answers every request
// with a short text naming the method, target and body size, then closes.
#pragma once

#include "tcpAcceptLoop.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace nalo::tools {

class DemoHttpServer {
public:
    bool start(std::string* error); // on 127.0.0.1, an ephemeral port
    uint16_t port() const { return loop_.port(); }
    void stop() { loop_.stop(); }
    uint64_t requestCount() const { return requests_; }

private:
    void serve(const TcpPeer& peer);
    TcpAcceptLoop loop_;
    std::atomic<uint64_t> requests_{0};
};

} // namespace nalo::tools
