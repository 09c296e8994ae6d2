/*
 * Holds the parsed response fields: setters take their argument by value and move it in, so
 * passing a temporary costs no string copy, and getters return copies that later changes cannot
 * reach.
 */
#include "quicclient/connection/tcp/Http11Response.h"

#include <utility>

namespace quicclient::client {

void Http11Response::setContentLength(std::uint16_t value)
{
    contentLength = value;
}
std::uint16_t Http11Response::getContentLength() const
{
    return contentLength;
}

void Http11Response::setServer(std::string value)
{
    server = std::move(value);
}
std::string Http11Response::getServer() const
{
    return server;
}

void Http11Response::setContentType(std::string value)
{
    contentType = std::move(value);
}
std::string Http11Response::getContentType() const
{
    return contentType;
}

void Http11Response::setDate(std::string value)
{
    date = std::move(value);
}
std::string Http11Response::getDate() const
{
    return date;
}

// Leaves contentLength as it is, so the two can differ.
void Http11Response::setResponseBody(std::string value)
{
    body = std::move(value);
}
std::string Http11Response::getResponseBody() const
{
    return body;
}

} // namespace quicclient::client
