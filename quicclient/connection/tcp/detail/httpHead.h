#pragma once

// The head of a received HTTP/1.1 response, parsed once: its status line and
// its fields in the order received, looked up by name without regard to
// letter case, as the protocol defines field names. Body framing (which
// delimiting applies) and content decoding (which codings to undo) both read
// this one parse.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quicclient/connection/tcp/http11Reply.h"

namespace quicclient::client::detail {

// The blank line that ends every head.
inline constexpr std::string_view HEAD_END = "\r\n\r\n";

class HttpHead {
public:
    HttpHead() = default;
    // Parses head text: the status line, then "name: value" lines, each ended
    // by CR LF (a bare LF ends a line too), without the blank line. Lines that
    // are no field (blanks in or around the name, folded continuations) are
    // left out of the field list.
    explicit HttpHead(std::string_view text);

    // The status code, or -1 when the first line is no HTTP/1.x status line.
    int status() const { return status_; }
    const std::string& statusLine() const { return statusLine_; }
    const std::vector<Http11Field>& fields() const { return fields_; }

    // Values of every field of this name (any letter case), in order.
    std::vector<std::string_view> values(std::string_view name) const;
    // The elements of the comma-separated lists in every field of this name,
    // trimmed and lower-cased; empty elements are dropped.
    std::vector<std::string> listElements(std::string_view name) const;

private:
    int status_ = -1;
    std::string statusLine_;
    std::vector<Http11Field> fields_;
};

// True when both names are the same but for the letter case of A to Z.
bool sameFieldName(std::string_view a, std::string_view b);

// The head with its framing and coding fields (content-length,
// transfer-encoding, content-encoding) replaced by one Content-Length of
// bodyBytes, followed by the blank line: the head of the same response once its
// body has been fully decoded. Every other line stays as received.
std::string headForDecodedBody(std::string_view head, std::size_t bodyBytes);

} // namespace quicclient::client::detail
