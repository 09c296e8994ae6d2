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
    std::string path = "/";
    std::string query; // with its leading '?', or empty
};

// "http://host[:port][/path][?query]" (the scheme may be left out; IPv6
// hosts in brackets). False with *error for https, a bad port or no host.
bool parseHttpUrl(const std::string& url, HttpTarget& out, std::string* error);

// HOST PORT PATH [QUERY] as separate arguments.
bool parseHttpParts(const std::vector<std::string>& parts, HttpTarget& out, std::string* error);

} // namespace nalo::tools
