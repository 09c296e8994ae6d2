#pragma once

// The network side of one HTTP/1.1 request: resolve, connect, send the request
// bytes, read one framed response. Every wait is bounded by the wait timeout
// and the exchange as a whole by its deadline; the connection is closed
// before returning.

#include <cstdint>
#include <string>
#include <string_view>

#include "quicclient/connection/tcp/detail/httpFraming.h"
#include "quicclient/connection/tcp/http11.h"
#include "quicclient/connection/tcp/httpLimits.h"

namespace quicclient::client::detail {

// How an exchange ended, with the reason in a sentence unless Complete.
struct ExchangeEnd {
    HttpOutcome outcome = HttpOutcome::ExchangeFailed;
    std::string reason;
};

// Resolves host (a name, an IPv4 address, or an IPv6 address with or without
// brackets), connects to the first of its addresses that accepts within the
// timeout, sends requestBytes and reads the response. False when nothing
// connects, the send or the response fails, or a limit is exceeded.
bool exchangeHttp(const std::string& host, std::uint16_t port, const std::string& requestBytes,
                  const HttpExchangeLimits& limits, FramedResponse& out);

// The same exchange, telling how it ended: Complete, NoAddress, ConnectFailed,
// TimedOut (a wait), DeadlinePassed (the whole), TooLarge, Canceled (by
// progress) or ExchangeFailed. A body that had begun to arrive stays in out.
// The request goes out as head, then body (empty for a GET), without joining
// them in memory first: a large POST body is held once, by the caller.
ExchangeEnd exchangeHttpOutcome(const std::string& host, std::uint16_t port, std::string_view head,
                                std::string_view body, const HttpExchangeLimits& limits, FramedResponse& out,
                                const Http11ProgressCallback& progress = {});

} // namespace quicclient::client::detail
