// NaloQuicClient: the content-service and HTTP/1.1 calls. Each runs wholly on
// the caller's thread and touches no QUIC state.

#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "quicclient/client/NaloQuicClient.h"
#include "quicclient/connection/tcp/requestCreator.h"
#include "quicclient/connection/tcp/tcpConnector.h"

namespace quicclient::client {

namespace {

// Bytes of the length prefix in front of the content-list text.
constexpr int kContentListLengthBytes = 4;

const char kEmptyText[] = "";

// Per-thread homes of the texts the calls return, one per operation.
thread_local std::string tContentInfos;
thread_local std::string tHttpGet;
thread_local std::string tHttpPost;

} // namespace

bool NaloQuicClient::fetchContentInfos(const char* host, uint16_t port, std::string& text)
{
    if (!helper) {
        return false; // initialize() not called yet
    }
    std::string response;
    TcpConnector connector{std::string(host), port};
    RequestCreator creator;
    if (!connector.request(creator.getRequestContentInfoList(), response)) {
        return false;
    }
    // An answer with an unknown tag, or a body too short for its length
    // prefix, is a failed exchange like any other: nothing is thrown at the
    // application.
    try {
        std::shared_ptr<data::PacketContainer> packet = tcpDecap_->decapsulate(response);
        if (!packet || !packet->getData()) {
            return false;
        }
        std::shared_ptr<std::vector<uint8_t>> body = packet->getData();
        auto datSize = std::make_shared<std::vector<uint8_t>>();
        helper->readBytes(kContentListLengthBytes, body, datSize);
        text = helper->convertUint8ToString(body);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

const char* NaloQuicClient::getContentInfos(const char* host, uint16_t port)
{
    std::string text;
    if (!fetchContentInfos(host, port, text)) {
        return kEmptyText;
    }
    tContentInfos = std::move(text);
    return tContentInfos.c_str();
}

const char* NaloQuicClient::getContentInfos(const char* host, uint16_t port, char** _data)
{
    std::string text;
    if (!fetchContentInfos(host, port, text)) {
        return kEmptyText;
    }
    // The caller owns this copy and releases it with delete[].
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    *_data = copy;
    return *_data;
}

const char* NaloQuicClient::requestHttp11Get(const char* host, const char* path, uint16_t port,
                                             const char* queryString)
{
    if (!http11Agent) {
        return kEmptyText; // initialize() not called yet
    }
    tHttpGet = http11Agent->request(std::string(host), std::string(path), port, std::string(queryString),
                                    true, "none");
    return tHttpGet.c_str();
}

const char* NaloQuicClient::requestHttp11Post(const char* host, const char* path, uint16_t port,
                                              const char* body, const char* _contentType)
{
    if (!http11Agent) {
        return kEmptyText; // initialize() not called yet
    }
    tHttpPost = http11Agent->request(std::string(host), std::string(path), port, std::string(body), false,
                                     std::string(_contentType));
    return tHttpPost.c_str();
}

Http11Reply NaloQuicClient::requestHttp11(const Http11Request& request)
{
    // The request carries its own limits, so the shared agent's are not used.
    Http11 http;
    return http.exchange(request);
}

const char* NaloQuicClient::requestHttp3(const char* host, const char* path, uint16_t port)
{
    (void)host;
    (void)path;
    (void)port;
    return "TOBEIMPLEMENTED";
}

} // namespace quicclient::client
