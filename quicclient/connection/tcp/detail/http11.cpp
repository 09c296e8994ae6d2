/*
 * Sends one HTTP/1.1 request per call and returns its reply decoded. Both exchange overloads
 * refuse text that could alter the head, have the head composed, and meet in runExchange, which
 * does the network exchange, undoes content codings and fills the result. The request method sits
 * on top of the first overload and reduces its result to the body alone. Failures found here come
 * back as an outcome with a reason. The remaining methods pass their arguments on to the composing
 * and parsing functions in detail, lending them helper where they need it.
 */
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

// limits_ governs request and the exchange that takes separate arguments; an Http11Request brings
// limits of its own, which are used instead.
Http11::Http11(const HttpExchangeLimits& limits)
    : helper(std::make_shared<quicclient::quic::quicutils::Helpers>()), limits_(limits)
{}

Http11::~Http11() = default;

std::string Http11::request(std::string host, std::string path, std::uint16_t port, std::string queryString,
                            bool isGet, std::string _contentType)
{
    HttpExchangeResult result = exchange(std::move(host), std::move(path), port, std::move(queryString),
                                         isGet, std::move(_contentType));
    // Each failure becomes an empty string, just as a reply without a body does. A caller that
    // must tell them apart uses exchange and looks at the outcome.
    if (result.outcome != HttpOutcome::Complete) return std::string();
    // Hand the parser the response as if it had come unencoded and unchunked.
    std::string text = detail::headForDecodedBody(result.head, result.body.size());
    // The head was built with the decoded size because parseHttpResponse cuts the body to the
    // content-length it finds: a compressed reply declaring 300 bytes that decodes to 1000 would
    // otherwise lose 700.
    text += result.body;
    result.body = std::string();
    return parseResponse(std::move(text)).getResponseBody();
}

HttpExchangeResult Http11::exchange(std::string host, std::string path, std::uint16_t port,
                                    std::string queryString, bool isGet, std::string _contentType)
{
    // Text that goes into the head must not be able to end a line in it. A
    // POST body travels after the head with a declared length, so it may hold
    // any bytes.
    if (detail::breaksRequestHead(host) || detail::breaksRequestHead(path) ||
        (isGet && detail::breaksRequestHead(queryString)) || detail::breaksRequestHead(_contentType))
        return refusedInput();

    // For a GET queryString becomes part of the request line; for a POST it is the body, and the
    // head takes only its size.
    const std::string head =
        detail::composeRequestHead(host, path, queryString, isGet, getContentTypeFromStr(_contentType));
    // The view points into this call's own queryString, which lives until runExchange has
    // returned.
    return runExchange(host, port, head, isGet ? std::string_view() : std::string_view(queryString), limits_,
                       {});
}

HttpExchangeResult Http11::exchange(const Http11Request& request)
{
    // Any method other than Get is composed and sent as a POST.
    const bool isGet = request.method == Http11Method::Get;
    if (detail::breaksRequestHead(request.host) || detail::breaksRequestHead(request.path) ||
        (isGet && detail::breaksRequestHead(request.query)) || detail::breaksRequestHead(request.contentType))
        return refusedInput();
    // A GET's body is never sent, so its size doesn't matter; a POST body of exactly the limit
    // still passes.
    if (!isGet && request.body.size() > HTTP_MAX_REQUEST_BODY_BYTES) {
        HttpExchangeResult result;
        result.outcome = HttpOutcome::RefusedInput;
        result.reason = "refused before sending: the body of " + std::to_string(request.body.size()) +
                        " bytes is over the " + std::to_string(HTTP_MAX_REQUEST_BODY_BYTES) + "-byte limit";
        return result;
    }
    // Only the Host field gets brackets and port: host a::b with port 8080 is written as
    // [a::b]:8080, while runExchange receives the bare host and the port separately.
    const std::string head = detail::composeRequestHead(detail::hostFieldValue(request.host, request.port),
                                                        request.path, isGet ? request.query : request.body,
                                                        isGet, getContentTypeFromStr(request.contentType));
    return runExchange(request.host, request.port, head,
                       isGet ? std::string_view() : std::string_view(request.body), request.limits,
                       request.onProgress);
}

// Built before any connection is attempted, so only outcome and reason are set.
HttpExchangeResult Http11::refusedInput()
{
    HttpExchangeResult result;
    result.outcome = HttpOutcome::RefusedInput;
    result.reason = "refused before sending: CR, LF or NUL in the host, path, query or content type would "
                    "change the request head";
    return result;
}

HttpExchangeResult Http11::runExchange(const std::string& host, std::uint16_t port, const std::string& head,
                                       std::string_view body, const HttpExchangeLimits& limits,
                                       const Http11ProgressCallback& progress)
{
    HttpExchangeResult result;
    detail::FramedResponse framed;
    detail::ExchangeEnd end = detail::exchangeHttpOutcome(host, port, head, body, limits, framed, progress);
    result.outcome = end.outcome;
    result.reason = std::move(end.reason);
    // On failure status, head and fields keep their defaults, so callers must check the outcome
    // before reading them. The partial body is handed over before the decoding step and may still
    // be compressed.
    if (result.outcome != HttpOutcome::Complete) {
        result.body = std::move(framed.body); // what had arrived, for a caller that keeps it
        return result;
    }

    // The request offered gzip, deflate and br; undo whatever the server applied.
    if (!framed.body.empty()) {
        // Reached only when there are bytes to decode: an empty body that names a coding still
        // completes.
        const std::vector<std::string> codings = framed.fields.listElements("content-encoding");
        // The limit is applied again to the decoded size, since a small compressed body can expand
        // far beyond what arrived.
        const detail::DecodeResult decoded =
            detail::decodeContentWithin(codings, framed.body, limits.maxResponseBytes);
        if (decoded != detail::DecodeResult::Decoded) {
            result.body = std::string(); // partly decoded: no use to anyone
            if (decoded == detail::DecodeResult::TooLarge) {
                result.outcome = HttpOutcome::TooLarge;
                result.reason = "the response body decodes to more than the " +
                                std::to_string(limits.maxResponseBytes) + "-byte limit";
            } else {
                result.outcome = HttpOutcome::ExchangeFailed;
                result.reason = "the response body's content coding could not be undone";
            }
            return result;
        }
    }
    // Decoding touched only the body, so a content-encoding or content-length in fields still
    // describes the body as it was sent, not result.body.
    result.status = framed.fields.status();
    result.head = std::move(framed.head);
    result.fields = framed.fields.fields();
    result.body = std::move(framed.body);
    return result;
}

HTTP_CONTENT_TYPE Http11::getContentTypeFromStr(std::string _contentTypeStr)
{
    return detail::contentTypeFromWord(*helper, _contentTypeStr);
}

// Writes host as given, without the brackets or port that the Http11Request overload of exchange
// adds.
std::string Http11::createHttpHeader(std::string host, std::string uri, std::string queryString, bool isGet,
                                     HTTP_CONTENT_TYPE contentType)
{
    return detail::composeRequestHead(host, uri, queryString, isGet, contentType);
}

Http11Response Http11::parseResponse(std::string rawResponse)
{
    return detail::parseHttpResponse(*helper, std::move(rawResponse));
}

// Names are stored in lowercase. An entry already in headerMap is kept, so the first of two equal
// names wins.
void Http11::parseHttpHeader(std::string headerStr, std::map<std::string, std::string>& headerMap)
{
    detail::parseHttpHeaderFields(*helper, headerStr, headerMap);
}

// A field absent from headerMap leaves its value in res unchanged.
void Http11::fillHeader(Http11Response& res, std::map<std::string, std::string> headerMap)
{
    detail::fillResponseFields(res, headerMap);
}

} // namespace quicclient::client
