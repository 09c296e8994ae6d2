#pragma once

// The network side of one HTTP/1.1 request: resolve, connect, send the request
// bytes, read one framed response. Every wait is bounded; the connection is
// closed before returning.

#include <cstdint>
#include <string>

#include "quicclient/connection/tcp/detail/httpFraming.h"
#include "quicclient/connection/tcp/http11.h"
#include "quicclient/connection/tcp/httpLimits.h"

namespace quicclient::client::detail {

// Resolves host (a name, an IPv4 address, or an IPv6 address with or without
// brackets), connects to the first of its addresses that accepts within the
// timeout, sends requestBytes and reads the response. False when nothing
// connects, the send or the response fails, or a limit is exceeded.
bool exchangeHttp(const std::string& host, std::uint16_t port, const std::string& requestBytes,
                  const HttpExchangeLimits& limits, FramedResponse& out);

// The same exchange, telling how it ended: Complete, NoAddress, ConnectFailed,
// TimedOut (connect, send or a wait for the response) or ExchangeFailed.
HttpOutcome exchangeHttpOutcome(const std::string& host, std::uint16_t port, const std::string& requestBytes,
                                const HttpExchangeLimits& limits, FramedResponse& out);

} // namespace quicclient::client::detail
