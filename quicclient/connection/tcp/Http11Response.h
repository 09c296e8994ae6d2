#pragma once

#include <cstdint>
#include <string>

#include "nalo/export.h"

namespace quicclient::client {

// The parsed form of an HTTP/1.1 response: four fields of the head and the
// body. A plain value: setters copy their argument, getters return a copy.
class NALO_EXPORT Http11Response {
public:
    void setContentLength(std::uint16_t value);
    std::uint16_t getContentLength() const;

    void setServer(std::string value);
    std::string getServer() const;

    void setContentType(std::string value);
    std::string getContentType() const;

    void setDate(std::string value);
    std::string getDate() const;

    void setResponseBody(std::string value);
    std::string getResponseBody() const;

private:
    // 0 until a content-length field sets it; above 65535 reads as 0.
    std::uint16_t contentLength = 0;
    std::string server;
    std::string contentType;
    std::string date;
    std::string body;
};

} // namespace quicclient::client
