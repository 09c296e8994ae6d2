// Host names for the calls that take IPv4 addresses only.
#pragma once

#include <string>

namespace nalo::tools {

// The dotted-decimal IPv4 address of host: the host itself when it is one,
// else the first IPv4 address the resolver gives. False with *error saying
// plainly that an IPv4 address is needed (for an IPv6 literal, or a name
// without an IPv4 address).
bool resolveIpv4(const std::string& host, std::string& address, std::string* error);

} // namespace nalo::tools
