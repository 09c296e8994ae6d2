/*
 * Builds request heads by appending text in order and prepares the pieces that go into them.
 * Nothing is escaped or checked while composing, so the exchange methods pass each text through
 * breaksRequestHead first. The functions share no state.
 */
#include "quicclient/connection/tcp/detail/http11Head.h"

#include "quicclient/utils/helpers.h"

namespace quicclient::client::detail {

namespace {

// The line end is part of each value. NONE falls through to XML, so an unrecognised word is posted
// as Application/xml.
const char* postContentTypeLine(HTTP_CONTENT_TYPE contentType)
{
    switch (contentType) {
    case HTTP_CONTENT_TYPE::TEXT: return "text/plain\r\n";
    case HTTP_CONTENT_TYPE::JSON: return "Application/json\r\n";
    case HTTP_CONTENT_TYPE::XML:
    case HTTP_CONTENT_TYPE::NONE: break;
    }
    return "Application/xml\r\n";
}

} // namespace

std::string composeRequestHead(const std::string& host, const std::string& uri,
                               const std::string& queryString, bool isGet, HTTP_CONTENT_TYPE contentType)
{
    std::string head;
    if (isGet) {
        // The fixed text of a GET takes 25 bytes, so 32 avoids a regrowth.
        head.reserve(32 + uri.size() + queryString.size() + host.size());
        head += "GET ";
        head += uri;
        head += queryString; // glued as given: callers bring their own '?'
        head += " HTTP/1.1\r\n";
        head += "Host: ";
        head += host;
        head += "\r\n\r\n";
        return head;
    }
    // The fixed text takes at most 112 bytes, leaving 16 for the digits of the length.
    head.reserve(128 + uri.size() + host.size());
    head += "POST ";
    head += uri;
    head += " HTTP/1.1\r\n";
    head += "Content-Type: ";
    head += postContentTypeLine(contentType);
    head += "Host: ";
    head += host;
    head += "\r\n";
    head += "Accept-Encoding: gzip, deflate, br\r\n";
    head += "Content-Length: ";
    // For a POST queryString is the body; the count must match the bytes sent after the head.
    head += std::to_string(queryString.size());
    head += "\r\n\r\n";
    return head;
}

HTTP_CONTENT_TYPE contentTypeFromWord(quicclient::quic::quicutils::Helpers& helper, const std::string& word)
{
    const std::string lower = helper.convertStringToLowercase(word);
    if (lower == "xml") return HTTP_CONTENT_TYPE::XML;
    if (lower == "json") return HTTP_CONTENT_TYPE::JSON;
    if (lower == "text") return HTTP_CONTENT_TYPE::TEXT;
    return HTTP_CONTENT_TYPE::NONE;
}

std::string bracketedHost(const std::string& host)
{
    // Any colon counts as IPv6, so host must not carry a port. Finding one also proves host isn't
    // empty before front() is called.
    const bool bareIpv6 = host.find(':') != std::string::npos && host.front() != '[';
    return bareIpv6 ? "[" + host + "]" : host;
}

std::string hostFieldValue(const std::string& host, std::uint16_t port)
{
    // The default port of http: a Host field leaves it out.
    constexpr std::uint16_t HTTP_DEFAULT_PORT = 80;
    std::string value = bracketedHost(host);
    if (port != HTTP_DEFAULT_PORT) value += ":" + std::to_string(port);
    return value;
}

bool breaksRequestHead(const std::string& text)
{
    // The explicit length 3 keeps the NUL in the set; without it the string would end there.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

} // namespace quicclient::client::detail
