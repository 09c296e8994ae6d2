#include "quicclient/connection/tcp/detail/httpExchange.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "quicclient/connection/tcp/detail/socketIo.h"

namespace quicclient::client::detail {

namespace {

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

AddrInfoList resolve(const std::string& host, std::uint16_t port)
{
    // A bracketed IPv6 literal as written in URLs and Host fields resolves as the bare address.
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (name.empty()) return nullptr;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return nullptr;
    return AddrInfoList(list);
}

// The first address that accepts; timedOut tells whether the last attempt
// ran out of time rather than being refused.
Socket connectFirst(const addrinfo* list, std::chrono::milliseconds timeout, bool& timedOut)
{
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        Socket sock = connectWithTimeout(ai->ai_addr, ai->ai_addrlen, timeout);
        if (sock.valid()) return sock;
        timedOut = errno == ETIMEDOUT;
    }
    return Socket();
}

} // namespace

bool exchangeHttp(const std::string& host, std::uint16_t port, const std::string& requestBytes,
                  const HttpExchangeLimits& limits, FramedResponse& out)
{
    return exchangeHttpOutcome(host, port, requestBytes, limits, out) == HttpOutcome::Complete;
}

HttpOutcome exchangeHttpOutcome(const std::string& host, std::uint16_t port, const std::string& requestBytes,
                                const HttpExchangeLimits& limits, FramedResponse& out)
{
    AddrInfoList addresses = resolve(host, port);
    if (!addresses) return HttpOutcome::NoAddress;
    bool timedOut = false;
    Socket sock = connectFirst(addresses.get(), limits.ioTimeout, timedOut);
    if (!sock.valid()) return timedOut ? HttpOutcome::TimedOut : HttpOutcome::ConnectFailed;
    // Once connected the request may have reached the server, so a failure from
    // here on is final: trying the next address could repeat a POST.
    if (!sendAll(sock.fd(), requestBytes.data(), requestBytes.size(), limits.ioTimeout))
        return errno == ETIMEDOUT ? HttpOutcome::TimedOut : HttpOutcome::ExchangeFailed;

    const int fd = sock.fd();
    const std::chrono::milliseconds timeout = limits.ioTimeout;
    bool readTimedOut = false;
    const ReadSome read = [fd, timeout, &readTimedOut](char* buf, std::size_t len) {
        const long got = recvSome(fd, buf, len, timeout);
        if (got < 0 && errno == ETIMEDOUT) readTimedOut = true;
        return got;
    };
    const FramingLimits framing{HTTP_MAX_HEAD_BYTES, limits.maxResponseBytes, HTTP_MAX_CHUNK_LINE_BYTES};
    if (readFramedResponse(read, framing, out)) return HttpOutcome::Complete;
    return readTimedOut ? HttpOutcome::TimedOut : HttpOutcome::ExchangeFailed;
}

} // namespace quicclient::client::detail
