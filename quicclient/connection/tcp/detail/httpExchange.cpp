/*
 * Runs one request over a fresh TCP connection and turns whatever ends it into an outcome with a
 * sentence. The entry resolves the host, tries its addresses in turn, sends head and body, then
 * lets the framing code pull the response through a callback that reads the socket. That callback
 * returns only a number, so it leaves the cause of a failed read in a ReadLog, which is consulted
 * before the framing's own verdict. One IoBounds, made first, limits connecting, sending and
 * reading alike.
 */
#include "quicclient/connection/tcp/detail/httpExchange.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "quicclient/connection/tcp/detail/http11Head.h"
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
    // [::1] becomes ::1, while [] becomes empty and is turned away by the next check.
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
Socket connectFirst(const addrinfo* list, const IoBounds& bounds, bool& timedOut)
{
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        Socket sock = connectWithTimeout(ai->ai_addr, ai->ai_addrlen, bounds);
        if (sock.valid()) return sock;
        // Relies on connectWithTimeout leaving its error in errno. Each failure overwrites the
        // flag, so a timeout followed by a refusal reads as refused.
        timedOut = errno == ETIMEDOUT;
    }
    return Socket();
}

// What the reads of one response saw, for telling why it failed.
struct ReadLog {
    std::uint64_t bytesReceived = 0;
    bool timedOut = false;
    bool canceled = false;
    int error = 0;
};

// Reads for the framing: each read waits at most the wait timeout and never
// past the deadline; with a progress callback, it wakes at least every
// HTTP_PROGRESS_INTERVAL to tell it, and stops when it says so.
long readResponseBytes(int fd, char* buf, std::size_t len, const IoBounds& bounds,
                       const Http11ProgressCallback& progress, ReadLog& log)
{
    // A canceled read that had bytes handed them over first; this is the read after it, and it
    // ends the exchange without touching the socket.
    if (log.canceled) return -1;
    // Fixed once per call, so waking for progress never lengthens the wait. With 250 ms to wait
    // and, say, a 100 ms interval, slices end at about 100, 200 and 250 ms.
    const IoClock::time_point waitEnd = bounds.waitEnd();
    for (;;) {
        const IoClock::time_point sliceEnd =
            progress ? std::min(waitEnd, IoClock::now() + HTTP_PROGRESS_INTERVAL) : waitEnd;
        const long got = recvSomeUntil(fd, buf, len, sliceEnd);
        // A timeout with waiting time left is only the end of a slice: progress is told the
        // unchanged total and the loop goes round again.
        const bool sliceOver = got < 0 && errno == ETIMEDOUT && IoClock::now() < waitEnd;
        if (got < 0 && !sliceOver) {
            log.timedOut = errno == ETIMEDOUT;
            log.error = errno;
            return got;
        }
        if (got > 0) log.bytesReceived += static_cast<std::uint64_t>(got);
        if (progress && !progress(Http11Progress{log.bytesReceived})) {
            // Bytes this read took still count; the next read ends the exchange.
            log.canceled = true;
            // A read of 0 is turned into -1 as well, so that a close seen while canceling is not
            // taken for the regular end of a body that runs until close.
            return got > 0 ? got : -1;
        }
        if (!sliceOver) return got;
    }
}

std::string describeFraming(FramingFailure failure, const HttpExchangeLimits& limits)
{
    switch (failure) {
    case FramingFailure::ClosedEarly:
        return "the server closed the connection before the response was complete";
    case FramingFailure::NotHttp: return "the server's answer is no HTTP/1.x response";
    case FramingFailure::HeadTooLarge:
        return "the response head has no end within " + std::to_string(HTTP_MAX_HEAD_BYTES) + " bytes";
    case FramingFailure::BadFraming:
        return "the response's length or transfer coding is malformed or not supported";
    case FramingFailure::BodyTooLarge:
        return "the response body is larger than the " + std::to_string(limits.maxResponseBytes) +
               "-byte limit";
    // Read failures are worded by the caller, which knows the address and the saved errno, so the
    // text below is only a fallback.
    case FramingFailure::SourceFailed:
    case FramingFailure::None: break;
    }
    return "the connection failed";
}

} // namespace

bool exchangeHttp(const std::string& host, std::uint16_t port, const std::string& requestBytes,
                  const HttpExchangeLimits& limits, FramedResponse& out)
{
    return exchangeHttpOutcome(host, port, requestBytes, {}, limits, out).outcome == HttpOutcome::Complete;
}

ExchangeEnd exchangeHttpOutcome(const std::string& host, std::uint16_t port, std::string_view head,
                                std::string_view body, const HttpExchangeLimits& limits, FramedResponse& out,
                                const Http11ProgressCallback& progress)
{
    // Made before resolving, so time spent on the name lookup already counts against the deadline.
    const IoBounds bounds = IoBounds::startingNow(limits.ioTimeout, limits.deadline);
    const std::string where = bracketedHost(host) + ":" + std::to_string(port);
    const std::string waitMs = std::to_string(limits.ioTimeout.count()) + " ms";
    const auto overDeadline = [&] {
        return ExchangeEnd{HttpOutcome::DeadlinePassed,
                           "the exchange with " + where + " did not end within its " +
                               std::to_string(limits.deadline.count()) + " ms deadline"};
    };
    AddrInfoList addresses = resolve(host, port);
    if (!addresses) return {HttpOutcome::NoAddress, "the host name \"" + host + "\" did not resolve"};
    bool timedOut = false;
    Socket sock = connectFirst(addresses.get(), bounds, timedOut);
    // Saved at once, since later calls may overwrite errno before the message is built.
    const int connectError = errno;
    if (!sock.valid()) {
        // The deadline is asked about first, because a wait cut short by it also shows up as a
        // timeout.
        if (timedOut && bounds.deadlinePassed()) return overDeadline();
        if (timedOut) return {HttpOutcome::TimedOut, where + " did not accept a connection within " + waitMs};
        return {HttpOutcome::ConnectFailed,
                "no address of " + where + " accepted a connection (" + std::strerror(connectError) + ")"};
    }
    // Once connected the request may have reached the server, so a failure from
    // here on is final: trying the next address could repeat a POST.
    if (!sendAll(sock.fd(), head.data(), head.size(), bounds, !body.empty()) ||
        !sendAll(sock.fd(), body.data(), body.size(), bounds)) {
        if (errno != ETIMEDOUT)
            return {HttpOutcome::ExchangeFailed,
                    "sending the request to " + where + " failed: " + std::strerror(errno)};
        if (bounds.deadlinePassed()) return overDeadline();
        return {HttpOutcome::TimedOut, where + " took none of the request for " + waitMs};
    }

    const int fd = sock.fd();
    ReadLog log;
    const ReadSome read = [fd, &bounds, &progress, &log](char* buf, std::size_t len) {
        return readResponseBytes(fd, buf, len, bounds, progress, log);
    };
    // The head cap also bounds the trailer of a chunked body.
    const FramingLimits framing{HTTP_MAX_HEAD_BYTES, limits.maxResponseBytes, HTTP_MAX_CHUNK_LINE_BYTES};
    if (readFramedResponse(read, framing, out)) return {HttpOutcome::Complete, std::string()};
    // Cancel and timeout reach the framing as a plain -1 and come back as SourceFailed, so the log
    // is asked first. A response completed by the very read that was canceled has already been
    // returned as Complete.
    if (log.canceled) return {HttpOutcome::Canceled, "the exchange with " + where + " was canceled"};
    if (log.timedOut && bounds.deadlinePassed()) return overDeadline();
    if (log.timedOut) return {HttpOutcome::TimedOut, where + " sent nothing for " + waitMs};
    if (out.failure == FramingFailure::BodyTooLarge)
        return {HttpOutcome::TooLarge, describeFraming(out.failure, limits)};
    if (out.failure == FramingFailure::SourceFailed)
        return {HttpOutcome::ExchangeFailed,
                "the connection to " + where + " failed: " + std::strerror(log.error)};
    return {HttpOutcome::ExchangeFailed, describeFraming(out.failure, limits)};
}

} // namespace quicclient::client::detail
