#include "quicclient/connection/tcp/http11.h"

#include <utility>

#include "quicclient/connection/tcp/detail/http11Head.h"
#include "quicclient/connection/tcp/detail/http11Parser.h"
#include "quicclient/connection/tcp/detail/httpDecoding.h"
#include "quicclient/connection/tcp/detail/httpExchange.h"
#include "quicclient/connection/tcp/detail/httpHead.h"
#include "quicclient/utils/helpers.h"

namespace quicclient::client {

Http11::Http11() : Http11(HttpExchangeLimits{}) {}

Http11::Http11(const HttpExchangeLimits& limits)
    : helper(std::make_shared<quicclient::quic::quicutils::Helpers>()), limits_(limits)
{}

Http11::~Http11() = default;

std::string Http11::request(std::string host, std::string path, std::uint16_t port, std::string queryString,
                            bool isGet, std::string _contentType)
{
    HttpExchangeResult result = exchange(std::move(host), std::move(path), port, std::move(queryString),
                                         isGet, std::move(_contentType));
    if (result.outcome != HttpOutcome::Complete) return std::string();
    // Hand the parser the response as if it had come unencoded and unchunked.
    std::string text = detail::headForDecodedBody(result.head, result.body.size());
    text += result.body;
    result.body = std::string();
    return parseResponse(std::move(text)).getResponseBody();
}

HttpExchangeResult Http11::exchange(std::string host, std::string path, std::uint16_t port,
                                    std::string queryString, bool isGet, std::string _contentType)
{
    HttpExchangeResult result;
    // Text that goes into the head must not be able to end a line in it. A
    // POST body travels after the head with a declared length, so it may hold
    // any bytes.
    if (detail::breaksRequestHead(host) || detail::breaksRequestHead(path) ||
        (isGet && detail::breaksRequestHead(queryString)) || detail::breaksRequestHead(_contentType)) {
        result.outcome = HttpOutcome::RefusedInput;
        return result;
    }

    std::string wire = createHttpHeader(host, path, queryString, isGet, getContentTypeFromStr(_contentType));
    if (!isGet) wire += queryString;

    detail::FramedResponse framed;
    result.outcome = detail::exchangeHttpOutcome(host, port, wire, limits_, framed);
    if (result.outcome != HttpOutcome::Complete) return result;

    // The request offered gzip, deflate and br; undo whatever the server applied.
    if (!framed.body.empty()) {
        const std::vector<std::string> codings = framed.fields.listElements("content-encoding");
        if (!detail::decodeContent(codings, framed.body, limits_.maxResponseBytes)) {
            result.outcome = HttpOutcome::ExchangeFailed;
            return result;
        }
    }
    result.status = framed.fields.status();
    result.head = std::move(framed.head);
    result.body = std::move(framed.body);
    return result;
}

HTTP_CONTENT_TYPE Http11::getContentTypeFromStr(std::string _contentTypeStr)
{
    return detail::contentTypeFromWord(*helper, _contentTypeStr);
}

std::string Http11::createHttpHeader(std::string host, std::string uri, std::string queryString, bool isGet,
                                     HTTP_CONTENT_TYPE contentType)
{
    return detail::composeRequestHead(host, uri, queryString, isGet, contentType);
}

Http11Response Http11::parseResponse(std::string rawResponse)
{
    return detail::parseHttpResponse(*helper, std::move(rawResponse));
}

void Http11::parseHttpHeader(std::string headerStr, std::map<std::string, std::string>& headerMap)
{
    detail::parseHttpHeaderFields(*helper, headerStr, headerMap);
}

void Http11::fillHeader(Http11Response& res, std::map<std::string, std::string> headerMap)
{
    detail::fillResponseFields(res, headerMap);
}

} // namespace quicclient::client
