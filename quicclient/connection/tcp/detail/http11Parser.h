#pragma once

// Parsing of a complete HTTP/1.1 response text into an Http11Response. Works on
// text already received and decoded; knows nothing of sockets or codings.
// The record keeps the reading its callers rely on (a field is a line split
// at ": " into exactly two pieces, the first of a repeated name wins), which is
// not the protocol's: framing and decoding off the wire read HttpHead
// (httpHead.h) instead, and hand this parser a head rebuilt for the decoded
// body, so both readings agree on every body.

#include <map>
#include <string>

#include "quicclient/connection/tcp/Http11Response.h"

namespace quicclient::quic::quicutils {
class Helpers;
}

namespace quicclient::client::detail {

// Field name in lower case -> value as received; the first of repeated names wins.
using HttpHeaderMap = std::map<std::string, std::string>;

// Splits the response at its first blank line (CR LF CR LF): the head's fields
// fill the record, the rest is the body, cut to the declared content length
// when there is a usable one. Never throws for any input: a text without a
// blank line gives the fields it holds and an empty body, an unusable
// content-length leaves the body whole.
Http11Response parseHttpResponse(quicclient::quic::quicutils::Helpers& helper, std::string rawResponse);

// Adds every "Name: value" line of the head to the map, name lower-cased.
// Lines without ": ", or with more than one, are skipped (the status line too).
void parseHttpHeaderFields(quicclient::quic::quicutils::Helpers& helper, const std::string& headerStr,
                           HttpHeaderMap& headerMap);

// Copies date, server, content-length (as a 16-bit number, 0 when it does not
// fit) and content-type from the map into the record.
void fillResponseFields(Http11Response& res, const HttpHeaderMap& headerMap);

} // namespace quicclient::client::detail
