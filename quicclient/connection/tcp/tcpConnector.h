#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nalo/export.h"
#include "quicclient/connection/tcp/tcpLimits.h"

namespace quicclient::client {

// One content-service request and answer over a fresh TCP connection to an
// IPv4 address: sends the request, reads exactly one answer packet (12-byte
// header, then the body it declares) and closes the connection.
//
// Every call either returns true with the complete answer in _response, or
// false with _response untouched: refused address, failed or timed-out
// connect, send or receive, an answer cut short by the server, or a declared
// body above MAX_DECLARED_BODY_SIZE. Each wait is bounded by the I/O timeout,
// the whole exchange by its deadline (a server trickling bytes cannot hold the
// caller longer), and the answer's storage grows as its bytes arrive, so a
// declared size costs nothing until the server sends it.
// Calls share no state, so one object may serve several threads at once.
class NALO_EXPORT TcpConnector {
public:
    // _host: dotted-decimal IPv4 address (no name lookup); _port: host order.
    // _ioTimeout bounds each wait of an exchange, _deadline the whole of it;
    // tests pass shorter ones.
    TcpConnector(std::string _host, uint16_t _port, std::chrono::milliseconds _ioTimeout = TCP_IO_TIMEOUT,
                 std::chrono::milliseconds _deadline = TCP_EXCHANGE_DEADLINE);

    // Sends every byte of the buffer, zero bytes included. A null or empty
    // buffer is refused (false) without connecting.
    bool request(std::shared_ptr<std::vector<uint8_t>> _request, std::string& _response);
    // Sends the text up to its first zero byte.
    bool request(std::string _request, std::string& _response);
    // Sends _reqSize bytes, or when _reqSize is 0 the bytes up to the first zero byte.
    bool request(const uint8_t* _request, std::string& _response, size_t _reqSize);

private:
    std::string host;
    uint16_t port;
    std::chrono::milliseconds ioTimeout_;
    std::chrono::milliseconds deadline_;
};

} // namespace quicclient::client
