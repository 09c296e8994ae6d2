#pragma once

// Reading one HTTP/1.1 response off a byte source and finding where it ends:
// the head up to its blank line, then a body framed by Content-Length, by the
// chunked transfer coding (decoded here) or by the peer closing. Knows nothing
// of sockets or content codings.

#include <cstddef>
#include <functional>
#include <string>

#include "quicclient/connection/tcp/detail/httpHead.h"

namespace quicclient::client::detail {

// Reads up to len bytes into buf: the count read (> 0), 0 when the peer has
// closed, < 0 on an error or timeout.
using ReadSome = std::function<long(char* buf, std::size_t len)>;

struct FramingLimits {
    std::size_t maxHeadBytes;      // head, interim 1xx heads included
    std::size_t maxBodyBytes;      // body after transfer decoding
    std::size_t maxChunkLineBytes; // one chunk-size or trailer line
};

// Why a response could not be read.
enum class FramingFailure {
    None,
    SourceFailed, // the source reported an error or a timeout
    ClosedEarly,  // the peer closed before the response was complete
    NotHttp,      // the head is no HTTP/1.x response (or switches protocols)
    HeadTooLarge, // no blank line within the head cap
    BadFraming,   // malformed or unsupported length, transfer coding or chunk
    BodyTooLarge, // the body would pass its cap
};

struct FramedResponse {
    std::string head; // status line and fields as received, without the blank line
    HttpHead fields;  // the same head, parsed
    std::string body; // free of transfer coding; content codings still applied
    FramingFailure failure = FramingFailure::None;
};

// Reads the final (non-1xx) response. False when the source fails or closes
// before the response is complete, when the head is no HTTP/1.x response, when
// its framing is malformed or unsupported, or when a limit is exceeded; out then
// tells why in failure, and body holds the body bytes that had arrived (free
// of transfer coding) for a caller that keeps what it got.
bool readFramedResponse(const ReadSome& read, const FramingLimits& limits, FramedResponse& out);

} // namespace quicclient::client::detail
