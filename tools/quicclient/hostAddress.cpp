/*
 * Turns a host name into IPv4 text in up to three steps: an IPv4 literal is returned as given, an
 * IPv6 literal is refused with its own message, and the rest goes to the system resolver. The
 * literals are tested first, so they need no lookup. The address is written only on success; a
 * failure leaves it as it was.
 */
#include "hostAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

namespace nalo::tools {

bool resolveIpv4(const std::string& host, std::string& address, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error != nullptr) *error = why;
        return false;
    };
    in_addr parsed{};
    if (::inet_pton(AF_INET, host.c_str(), &parsed) == 1) {
        address = host;
        return true;
    }
    in6_addr parsed6{};
    std::string bare = host;
    // Brackets are taken off for this test only, so "[::1]" is recognised as "::1" while the
    // message shows what was typed.
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (::inet_pton(AF_INET6, bare.c_str(), &parsed6) == 1)
        return fail(host +
                    " is an IPv6 address; the content service is reached over IPv4 only (try 127.0.0.1)");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
        return fail("could not resolve \"" + host +
                    "\" to an IPv4 address; the content service is reached over IPv4 only");
    // Frees the whole resolver list on both returns below.
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(list, ::freeaddrinfo);
    char text[INET_ADDRSTRLEN] = {};
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) == nullptr) return fail("unusable address");
    address = text;
    return true;
}

} // namespace nalo::tools
