#include "quicclient/connection/tcp/detail/http11Parser.h"

#include <cstddef>
#include <limits>
#include <utility>

#include "quicclient/connection/tcp/detail/httpHead.h"
#include "quicclient/connection/tcp/http11.h"
#include "quicclient/utils/helpers.h"

namespace quicclient::client::detail {

namespace {

// Largest length the record's 16-bit field holds; any other number reads as 0.
constexpr std::size_t MAX_RECORD_CONTENT_LENGTH = 65535;

bool isStoiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The full value of a content-length text as the response record reads it:
// like the standard decimal conversion (leading blanks, optional sign, digits
// up to the first non-digit) but without its width, so that long bodies are
// cut where the server said. Negative values give 0, values past size_t
// saturate. False when no digit is where the number should begin: such a
// field says nothing usable. This lenient reading belongs to the record of a
// text already framed; framing a response off the wire uses the protocol's
// strict one (httpFraming).
bool declaredLength(const std::string& text, std::size_t& length)
{
    std::size_t i = 0;
    while (i < text.size() && isStoiSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    constexpr std::size_t maxLength = std::numeric_limits<std::size_t>::max();
    std::size_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::size_t>(text[i] - '0');
        value = value > (maxLength - digit) / 10 ? maxLength : value * 10 + digit;
    }
    length = negative ? 0 : value;
    return true;
}

} // namespace

void parseHttpHeaderFields(quicclient::quic::quicutils::Helpers& helper, const std::string& headerStr,
                           HttpHeaderMap& headerMap)
{
    for (const std::string& line : helper.split(headerStr, "\r\n")) {
        std::vector<std::string> pieces = helper.split(line, ": ");
        if (pieces.size() != 2) continue;
        headerMap.emplace(helper.convertStringToLowercase(pieces[0]), std::move(pieces[1]));
    }
}

void fillResponseFields(Http11Response& res, const HttpHeaderMap& headerMap)
{
    if (auto it = headerMap.find(FIELD_DATE); it != headerMap.end()) res.setDate(it->second);
    if (auto it = headerMap.find(FIELD_SERVER); it != headerMap.end()) res.setServer(it->second);
    // The same reading as the 16-bit conversion of the helpers gives: numbers
    // out of its range are 0, a text without digits leaves the length as it was.
    std::size_t length = 0;
    if (auto it = headerMap.find(FIELD_CONTENT_LENGTH);
        it != headerMap.end() && declaredLength(it->second, length))
        res.setContentLength(static_cast<std::uint16_t>(length <= MAX_RECORD_CONTENT_LENGTH ? length : 0));
    if (auto it = headerMap.find(FIELD_CONTENT_TYPE); it != headerMap.end()) res.setContentType(it->second);
}

Http11Response parseHttpResponse(quicclient::quic::quicutils::Helpers& helper, std::string rawResponse)
{
    Http11Response response;
    if (rawResponse.empty()) return response;

    const std::size_t headEnd = rawResponse.find(HEAD_END);
    HttpHeaderMap headerMap;
    if (headEnd == std::string::npos) {
        // No blank line: all of it is head and there is no body to speak of.
        parseHttpHeaderFields(helper, rawResponse, headerMap);
        fillResponseFields(response, headerMap);
        return response;
    }

    parseHttpHeaderFields(helper, rawResponse.substr(0, headEnd), headerMap);
    fillResponseFields(response, headerMap);

    // The body is everything after the first blank line, whatever it holds,
    // cut to the declared length; reuse the response's storage for it.
    rawResponse.erase(0, headEnd + HEAD_END.size());
    std::size_t length = 0;
    auto declared = headerMap.find(FIELD_CONTENT_LENGTH);
    if (declared != headerMap.end() && declaredLength(declared->second, length) &&
        length < rawResponse.size()) {
        rawResponse.resize(length);
    }
    response.setResponseBody(std::move(rawResponse));
    return response;
}

} // namespace quicclient::client::detail
