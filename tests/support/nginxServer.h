#pragma once

// A real nginx (Debian's nginx-light) on a loopback port, run by the test with
// its own configuration in a fresh temporary folder and stopped again by the
// destructor. It serves static files for GET, echoes POST bodies at /echo and
// answers POST /fixed with a fixed JSON text; gzip is on for text and JSON.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace nalo::testsupport {

constexpr const char* NGINX_BINARY = "/usr/sbin/nginx";
constexpr const char* NGINX_FIXED_REPLY =
    "{\"answer\":\"a fixed reply from the server, long enough to be gzipped\"}";

class NginxServer {
public:
    // files: name (relative to the web root) -> content. Throws std::runtime_error
    // when nginx cannot be started.
    explicit NginxServer(const std::map<std::string, std::string>& files);
    ~NginxServer();

    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    bool startOnFreshPort();
    bool isServingUs() const;
    void stop();

    std::string dir_;
    std::string readyToken_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace nalo::testsupport
