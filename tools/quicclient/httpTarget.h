// The target of the get and post commands: a URL such as
// http://127.0.0.1:8080/path?x=1, or the parts given one by one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nalo::tools {

struct HttpTarget {
    std::string host;
    uint16_t port = 80;
    std::string path = "/"; // percent-encoded where needed, never empty
    std::string query;      // with its leading '?', or empty
};

// "http://host[:port][/path][?query][#fragment]" (the scheme may be left out;
// IPv6 hosts in brackets). The fragment is dropped: it never goes to the
// server. Spaces, quotes, bytes above 0x7f and the other bytes a request
// line may not carry are percent-encoded in the path and query; an existing
// %XX escape is kept. CR and LF are left in place on purpose, so the request
// is refused before anything is sent rather than quietly changed. False with
// *error for https, user names, a bad port or no host.
bool parseHttpUrl(const std::string& url, HttpTarget& out, std::string* error);

// HOST PORT PATH [QUERY] as separate arguments, encoded the same way.
bool parseHttpParts(const std::vector<std::string>& parts, HttpTarget& out, std::string* error);

// Percent-encodes what a request target may not hold (see above).
std::string encodeTargetText(const std::string& text, bool isQuery);

// The text with control bytes shown as \r, \n, \t or \xHH: safe to print.
std::string printable(const std::string& text);

} // namespace nalo::tools
