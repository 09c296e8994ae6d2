#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "nalo/export.h"
#include "quicclient/connection/tcp/Http11Response.h"
#include "quicclient/connection/tcp/http11Reply.h"
#include "quicclient/connection/tcp/httpLimits.h"

namespace quicclient::quic::quicutils {
class Helpers;
}

namespace quicclient::client {

// Content type a POST declares, chosen from the caller's word.
enum class HTTP_CONTENT_TYPE { XML = 0, JSON = 1, TEXT = 2, NONE = 3 };

// Lower-case names of the response fields copied into an Http11Response.
inline constexpr const char* FIELD_DATE = "date";
inline constexpr const char* FIELD_SERVER = "server";
inline constexpr const char* FIELD_CONTENT_LENGTH = "content-length";
inline constexpr const char* FIELD_CONTENT_TYPE = "content-type";

// The library's HTTP/1.1 client: one GET or POST per call over a fresh TCP
// connection, response decoded and parsed into its body.
//
// The object keeps no connection or buffer between calls and is never changed
// by them, so one instance serves several threads at once. Owned by its
// creator (the client facade holds it by shared_ptr).
class NALO_EXPORT Http11 {
public:
    Http11();
    // Same client with other bounds on the exchange (shorter timeout, smaller
    // response cap); the default constructor uses the library's own.
    explicit Http11(const HttpExchangeLimits& limits);
    ~Http11();

    Http11(const Http11&) = delete;
    Http11& operator=(const Http11&) = delete;

    // Sends a GET (queryString glued to path) or a POST (queryString is the body,
    // _contentType the caller's word for its type) to host:port and returns the
    // response body after transfer and content decoding. Returns the empty text
    // when the exchange fails: no address, no connection, a wait timeout or the
    // exchange deadline (TCP_EXCHANGE_DEADLINE) passed, a malformed
    // or oversized response, an undecodable body, or input that would change
    // the request head (CR, LF or NUL in host, path, query or content type),
    // which is refused before anything is sent.
    std::string request(std::string host, std::string path, std::uint16_t port, std::string queryString,
                        bool isGet, std::string _contentType);

    // The same exchange as request, with the status, the head as received and
    // the reason of a failure kept: for callers that show or act on them.
    // request returns exactly this body for a Complete outcome.
    HttpExchangeResult exchange(std::string host, std::string path, std::uint16_t port,
                                std::string queryString, bool isGet, std::string _contentType);

    // The binary-safe call behind NaloQuicClient::requestHttp11. The request
    // brings its own limits (this object's are not used). Its head is the one
    // request composes, except that Host names the port when it is not 80 and
    // an IPv6 address in brackets, as the protocol asks ("Host: [::1]:8080").
    HttpExchangeResult exchange(const Http11Request& request);

    // "xml", "json" and "text" in any letter case; everything else is NONE.
    HTTP_CONTENT_TYPE getContentTypeFromStr(std::string _contentTypeStr);

private:
    static HttpExchangeResult refusedInput();
    static HttpExchangeResult runExchange(const std::string& host, std::uint16_t port,
                                          const std::string& head, std::string_view body,
                                          const HttpExchangeLimits& limits,
                                          const Http11ProgressCallback& progress);
    std::string createHttpHeader(std::string host, std::string uri, std::string queryString, bool isGet,
                                 HTTP_CONTENT_TYPE contentType);
    Http11Response parseResponse(std::string rawResponse);
    void parseHttpHeader(std::string headerStr, std::map<std::string, std::string>& headerMap);
    void fillHeader(Http11Response& res, std::map<std::string, std::string> headerMap);

    std::shared_ptr<quicclient::quic::quicutils::Helpers> helper;
    HttpExchangeLimits limits_;
};

} // namespace quicclient::client
