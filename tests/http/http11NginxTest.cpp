// Http11::request against a real nginx started for the test: static files by
// GET, POST bodies echoed back, and gzip-encoded responses decoded.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "quicclient/connection/tcp/detail/http11Head.h"
#include "quicclient/connection/tcp/detail/httpExchange.h"
#include "quicclient/connection/tcp/detail/httpHead.h"
#include "quicclient/connection/tcp/http11.h"
#include "tests/support/nginxServer.h"

namespace {

using nalo::testsupport::NginxServer;
using quicclient::client::Http11;
using quicclient::client::HTTP_CONTENT_TYPE;
namespace detail = quicclient::client::detail;

// Runs Http11::request against one nginx that the whole suite shares. SetUpTestSuite starts it
// with the files of siteFiles(), and GetStaticFiles compares each reply with that same map; the
// POST tests compare with the body they sent or with the server's fixed reply. rawPost makes an
// exchange one layer lower, without decoding, so a test can first see that a reply is gzipped and
// then that request() returns it unpacked.
std::string textOf(std::size_t bytes)
{
    std::string text;
    while (text.size() < bytes) text += "nginx test line " + std::to_string(text.size()) + "\n";
    // Each line carries its own offset, so no two are alike. The last pass may overshoot and is
    // cut here: textOf(20) grows to 18 bytes, then 37, and keeps 20.
    text.resize(bytes);
    return text;
}

const std::map<std::string, std::string>& siteFiles()
{
    // Built on the first call and kept, so the served and the expected content are one object.
    // blob.bin needs its explicit length because its first byte is NUL, where the plain char*
    // constructor would stop and give an empty string.
    static const std::map<std::string, std::string> files = {
        {"hello.txt", "hello from nginx\n"},
        {"data/list.json", "{\"contents\":[\"a\",\"b\",\"c\"]}"},
        {"large.txt", textOf(300000)},
        {"blob.bin", std::string("\0\x01\x02\xff binary \r\n\r\n", 17)},
    };
    return files;
}

class Http11NginxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(::access(nalo::testsupport::NGINX_BINARY, X_OK), 0) << "nginx-light is not installed";
        server_ = std::make_unique<NginxServer>(siteFiles());
    }
    static void TearDownTestSuite() { server_.reset(); }

    // The raw exchange, to see what nginx put on the wire before decoding.
    static detail::FramedResponse rawPost(const std::string& path, const std::string& body)
    {
        std::string wire =
            detail::composeRequestHead("127.0.0.1", path, body, false, HTTP_CONTENT_TYPE::TEXT) + body;
        detail::FramedResponse framed;
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value;
        // after a failure framed is returned as it stands.
        EXPECT_TRUE(detail::exchangeHttp("127.0.0.1", server_->port(), wire, {}, framed));
        return framed;
    }

    static std::unique_ptr<NginxServer> server_;
    Http11 http_;
};

std::unique_ptr<NginxServer> Http11NginxTest::server_;

TEST_F(Http11NginxTest, GetStaticFiles)
{
    for (const auto& [name, content] : siteFiles()) {
        EXPECT_EQ(http_.request("127.0.0.1", "/" + name, server_->port(), "", true, "none"), content) << name;
    }
}

TEST_F(Http11NginxTest, GetIgnoresQueryAndResolvesName)
{
    // With true as the fifth argument the fourth is a query; the POST tests pass false and put the
    // body in its place.
    EXPECT_EQ(http_.request("localhost", "/hello.txt", server_->port(), "?x=1&y=2", true, "none"),
              "hello from nginx\n");
}

TEST_F(Http11NginxTest, GetMissingFileGivesErrorPageBody)
{
    const std::string body = http_.request("127.0.0.1", "/missing.txt", server_->port(), "", true, "none");
    EXPECT_NE(body.find("404 Not Found"), std::string::npos);
}

TEST_F(Http11NginxTest, PostBodyIsEchoedThroughGzip)
{
    const std::string body = textOf(5000);
    const detail::FramedResponse raw = rawPost("/echo", body);
    // nginx really compressed it (the POST head offers gzip), so the client's
    // result below has been through the decoder.
    ASSERT_EQ(raw.fields.listElements("content-encoding"), std::vector<std::string>{"gzip"});
    EXPECT_NE(raw.body, body);

    EXPECT_EQ(http_.request("127.0.0.1", "/echo", server_->port(), body, false, "text"), body);
}

TEST_F(Http11NginxTest, PostFixedJsonReplyGzipped)
{
    const detail::FramedResponse raw = rawPost("/fixed", "");
    ASSERT_EQ(raw.fields.listElements("content-encoding"), std::vector<std::string>{"gzip"});
    EXPECT_EQ(http_.request("127.0.0.1", "/fixed", server_->port(), "{\"q\":1}", false, "json"),
              nalo::testsupport::NGINX_FIXED_REPLY);
}

TEST_F(Http11NginxTest, PostSmallBodyUnderGzipMinimum)
{
    EXPECT_EQ(http_.request("127.0.0.1", "/echo", server_->port(), "tiny", false, "xml"), "tiny");
}

} // namespace
