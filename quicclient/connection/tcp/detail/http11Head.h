#pragma once

// Composition of HTTP/1.1 request heads. Pure text work, no I/O.

#include <cstdint>
#include <string>

#include "quicclient/connection/tcp/http11.h"

namespace quicclient::quic::quicutils {
class Helpers;
}

namespace quicclient::client::detail {

// The head of a GET (query glued to uri as given) or POST (declares the body's
// length and type; the body itself is not part of the head). Ends with the
// blank line.
std::string composeRequestHead(const std::string& host, const std::string& uri,
                               const std::string& queryString, bool isGet, HTTP_CONTENT_TYPE contentType);

// "xml", "json", "text" in any letter case map to their type; all else is NONE.
HTTP_CONTENT_TYPE contentTypeFromWord(quicclient::quic::quicutils::Helpers& helper, const std::string& word);

// The host as URLs and Host fields write it: an IPv6 address in brackets.
std::string bracketedHost(const std::string& host);

// The value of a Host field for host and port: an IPv6 address in brackets,
// the port after a colon unless it is the default 80.
std::string hostFieldValue(const std::string& host, std::uint16_t port);

// True when text holds CR, LF or NUL: written into a request head, such a byte
// would end a line early and let the text add fields or a second request.
bool breaksRequestHead(const std::string& text);

} // namespace quicclient::client::detail
