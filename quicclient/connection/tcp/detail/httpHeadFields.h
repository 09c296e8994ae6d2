#pragma once

// Reading the fields of a received HTTP/1.1 response head as the protocol
// defines them (names case-insensitive, values trimmed, comma lists), for the
// framing and content decoding of a response. The head is the text before the
// blank line, its lines ended by CR LF.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quicclient::client::detail {

// Status code of the head's status line ("HTTP/1.x NNN ..."), or -1 when the
// first line is no HTTP/1.x status line.
int responseStatusCode(std::string_view head);

// Values of every field named lowerName (compared case-insensitively), in the
// order received, each trimmed of surrounding blanks.
std::vector<std::string> headFieldValues(std::string_view head, std::string_view lowerName);

// The elements of comma-separated list values, trimmed and lower-cased; empty
// elements are dropped.
std::vector<std::string> listElements(const std::vector<std::string>& values);

// The head with its framing and coding fields (content-length,
// transfer-encoding, content-encoding) replaced by one Content-Length of
// bodyBytes, followed by the blank line: the head of the same response once its
// body has been fully decoded.
std::string headForDecodedBody(std::string_view head, std::size_t bodyBytes);

} // namespace quicclient::client::detail
