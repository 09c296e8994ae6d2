#pragma once

// The binary-safe HTTP/1.1 call: what the caller asks (Http11Request) and
// what comes back (Http11Reply), with the status, every head field and the
// body as bytes, and the reason when the exchange failed. The prescribed
// text calls (requestHttp11Get/Post) keep their own behaviour; these types
// are for callers that must see statuses, fields or binary bodies.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nalo/export.h"
#include "quicclient/connection/tcp/httpLimits.h"

namespace quicclient::client {

// How one HTTP exchange ended, for callers that must tell failures apart.
enum class HttpOutcome {
    Complete,       // a whole response arrived, whatever its status
    RefusedInput,   // CR, LF or NUL in host, path, query or content type, or a request body over
                    // HTTP_MAX_REQUEST_BODY_BYTES: nothing was sent
    NoAddress,      // the host name did not resolve
    ConnectFailed,  // no address of the host accepted a connection
    TimedOut,       // the connect, the send or a wait for the response ran past the wait timeout
    ExchangeFailed, // the connection broke or closed early, or the response was malformed or undecodable
    DeadlinePassed, // the exchange as a whole ran past its deadline (a server trickling bytes)
    TooLarge,       // the response body, as sent or once decoded, would pass the response cap
    Canceled,       // the progress callback asked to stop
};

// One field of a response head: the name as the server wrote it and the value
// without the blanks around it.
struct Http11Field {
    std::string name;
    std::string value;
};

// What an exchange has received so far, told to a progress callback.
struct Http11Progress {
    std::uint64_t bytesReceived = 0; // response bytes off the wire, head included
};

// Called on the calling thread after each read of the response and at least
// every HTTP_PROGRESS_INTERVAL while waiting for one; returning false cancels
// the exchange (HttpOutcome::Canceled).
using Http11ProgressCallback = std::function<bool(const Http11Progress&)>;

enum class Http11Method { Get, Post };

struct Http11Request {
    Http11Method method = Http11Method::Get;
    // A name, an IPv4 address, or an IPv6 address with or without brackets.
    std::string host;
    std::uint16_t port = 80;
    std::string path = "/";
    // GET: glued to the path as given, so bring its '?'. Not used by POST.
    std::string query;
    // POST: any bytes, zero bytes included, up to HTTP_MAX_REQUEST_BODY_BYTES.
    std::string body;
    // POST: "json", "xml" or "text" (any letter case) declare Application/json,
    // Application/xml or text/plain; any other word declares Application/xml.
    std::string contentType = "text";
    // The wait timeout, the deadline of the whole exchange and the response cap.
    HttpExchangeLimits limits;
    // Optional; see Http11ProgressCallback.
    Http11ProgressCallback onProgress;
};

// Everything one exchange produced. For a Complete outcome: status is the
// status code, head the status line and fields exactly as received (lines
// ended by CR LF, without the blank line), fields the same fields parsed, in
// order, and body every byte of the body after transfer and content decoding;
// reason is empty. Otherwise: status is -1, head and fields are empty, reason
// says what went wrong in a sentence, and body holds the body bytes that had
// arrived before the failure (transfer coding undone, content coding not), so
// a download can keep what it got.
struct NALO_EXPORT Http11Reply {
    HttpOutcome outcome = HttpOutcome::ExchangeFailed;
    int status = -1;
    std::string head;
    std::vector<Http11Field> fields;
    std::string body;
    std::string reason;

    bool complete() const { return outcome == HttpOutcome::Complete; }
    // The value of the first field of that name (any letter case), or null.
    const std::string* field(std::string_view name) const;
};

// The result of Http11::exchange: the same record.
using HttpExchangeResult = Http11Reply;

} // namespace quicclient::client
