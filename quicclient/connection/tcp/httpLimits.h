#pragma once

#include <chrono>
#include <cstddef>

#include "quicclient/connection/tcp/tcpLimits.h"

namespace quicclient::client {

// Largest HTTP response we accept, counted twice: the body as it arrives on the
// wire, and the body again after its content codings are undone. The first
// stops a server that streams without end; the second stops a small compressed
// body that inflates to gigabytes. Responses for this library are small API
// texts, so 64 MiB (the content service's bound as well) is generous while
// staying survivable on a phone.
constexpr std::size_t HTTP_MAX_RESPONSE_BYTES = 64u * 1024u * 1024u;

// Largest response head (status line and fields, interim 1xx heads included).
// Real heads are a few hundred bytes; the bound stops a peer that never sends
// the blank line from filling memory before the body cap could apply.
constexpr std::size_t HTTP_MAX_HEAD_BYTES = 64u * 1024u;

// Longest line of the chunked transfer coding (chunk size with extensions, or
// one trailer field). Sizes are a handful of hex digits; anything longer is a
// broken or hostile peer.
constexpr std::size_t HTTP_MAX_CHUNK_LINE_BYTES = 4096;

// Largest POST body the binary-safe call sends (the prescribed POST takes a
// text and is not bounded here). The body is held in memory whole, as the
// response is, so the same phone-sized bound applies.
constexpr std::size_t HTTP_MAX_REQUEST_BODY_BYTES = 64u * 1024u * 1024u;

// While a caller watches an exchange's progress, it hears from it at least
// this often, also while the server sends nothing: often enough for a live
// display and for a cancel (Ctrl-C) to take effect at once, rare enough to
// cost nothing.
constexpr std::chrono::milliseconds HTTP_PROGRESS_INTERVAL{200};

// Bounds of one HTTP exchange. The defaults are what the library uses; a
// shorter timeout or a smaller cap can be chosen for a caller that needs one.
struct HttpExchangeLimits {
    // Each single wait (connect, room to send, more of the response) is bounded
    // by the same timeout as the content-service exchange.
    std::chrono::milliseconds ioTimeout = TCP_IO_TIMEOUT;
    // The whole exchange, connect to last byte, ends within this.
    std::chrono::milliseconds deadline = TCP_EXCHANGE_DEADLINE;
    // Cap on the response body, before and after content decoding.
    std::size_t maxResponseBytes = HTTP_MAX_RESPONSE_BYTES;
};

} // namespace quicclient::client
