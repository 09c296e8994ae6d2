// Http11::exchange(Http11Request), the binary-safe call, over real loopback
// sockets: the Host field it writes, the fields and status it returns, the
// reason of each failure, progress and cancel, and the body kept when a
// response is cut short.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "quicclient/connection/tcp/detail/http11Head.h"
#include "quicclient/connection/tcp/http11.h"
#include "tests/support/loopbackHttpServer.h"
#include "tests/support/loopbackServer.h"

namespace {

using nalo::testsupport::LoopbackHttpServer;
using nalo::testsupport::LoopbackServer;
using nalo::testsupport::ServerScript;
using quicclient::client::Http11;
using quicclient::client::Http11Method;
using quicclient::client::Http11Progress;
using quicclient::client::Http11Reply;
using quicclient::client::Http11Request;
using quicclient::client::HttpOutcome;

// Long enough that no loaded machine hits it on an exchange that succeeds.
constexpr std::chrono::milliseconds GENEROUS_WAIT{5000};
constexpr std::chrono::milliseconds SHORT_WAIT{300};

Http11Request requestTo(std::uint16_t port, const std::string& host = "127.0.0.1")
{
    Http11Request request;
    request.host = host;
    request.port = port;
    request.path = "/res";
    request.limits.ioTimeout = GENEROUS_WAIT;
    return request;
}

TEST(Http11CallTest, HostFieldBracketsIpv6AndNamesAPortOtherThan80)
{
    using quicclient::client::detail::hostFieldValue;
    EXPECT_EQ(hostFieldValue("::1", 8080), "[::1]:8080");
    EXPECT_EQ(hostFieldValue("[::1]", 8080), "[::1]:8080");
    EXPECT_EQ(hostFieldValue("fe80::1", 80), "[fe80::1]");
    EXPECT_EQ(hostFieldValue("127.0.0.1", 8080), "127.0.0.1:8080");
    EXPECT_EQ(hostFieldValue("example.org", 80), "example.org");
}

TEST(Http11CallTest, Ipv6GetSendsTheBracketedHostAndReturnsStatusFieldsAndBody)
{
    const std::string body("bin\0ary\r\n\r\nbytes", 16);
    LoopbackHttpServer server({"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nX-Twice: a\r\nx-twice: "
                               "b\r\nContent-Length: 16\r\n\r\n" +
                               body},
                              AF_INET6);
    Http11 http;
    Http11Request request = requestTo(server.port(), "::1");
    request.query = "?k=v";
    const Http11Reply reply = http.exchange(request);
    ASSERT_TRUE(reply.complete()) << reply.reason;
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.body, body);
    EXPECT_TRUE(reply.reason.empty());
    ASSERT_EQ(reply.fields.size(), 4u);
    EXPECT_EQ(reply.fields[0].name, "Location");
    ASSERT_NE(reply.field("LOCATION"), nullptr);
    EXPECT_EQ(*reply.field("location"), "/elsewhere");
    EXPECT_EQ(*reply.field("X-Twice"), "a"); // the first of a repeated name
    EXPECT_EQ(reply.field("absent"), nullptr);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0],
              "GET /res?k=v HTTP/1.1\r\nHost: [::1]:" + std::to_string(server.port()) + "\r\n\r\n");
}

TEST(Http11CallTest, PostSendsEveryByteOfABinaryBody)
{
    LoopbackHttpServer server({"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"});
    std::string body(300 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    Http11 http;
    Http11Request request = requestTo(server.port());
    request.method = Http11Method::Post;
    request.body = body;
    request.query = "?not-sent";
    request.contentType = "json";
    const Http11Reply reply = http.exchange(request);
    ASSERT_TRUE(reply.complete()) << reply.reason;
    EXPECT_EQ(reply.status, 201);
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string head =
        "POST /res HTTP/1.1\r\nContent-Type: Application/json\r\nHost: 127.0.0.1:" +
        std::to_string(server.port()) +
        "\r\nAccept-Encoding: gzip, deflate, br\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    EXPECT_TRUE(server.requests()[0] == head + body) << "the server did not get the head and body as sent";
}

TEST(Http11CallTest, EachFailureHasItsOutcomeAndReason)
{
    nalo::testsupport::RefusingPort refusing;
    LoopbackHttpServer silent({"", false, true});
    LoopbackHttpServer garbage({"SSH-2.0-nothing like HTTP\r\n\r\n"});
    LoopbackHttpServer huge({"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n"});
    struct Case {
        const char* name;
        Http11Request request;
        HttpOutcome outcome;
        const char* reasonHas;
    };
    Http11Request injected = requestTo(garbage.port());
    injected.path = "/a\r\nX-Injected: 1";
    Http11Request bigPost = requestTo(garbage.port());
    bigPost.method = Http11Method::Post;
    bigPost.body.resize(quicclient::client::HTTP_MAX_REQUEST_BODY_BYTES + 1);
    Http11Request quiet = requestTo(silent.port());
    quiet.limits.ioTimeout = SHORT_WAIT;
    const Case cases[] = {
        {"refused", requestTo(refusing.port()), HttpOutcome::ConnectFailed, "accepted a connection"},
        {"no such name", requestTo(80, "nalo-no-such-host.invalid"), HttpOutcome::NoAddress,
         "did not resolve"},
        {"line break", injected, HttpOutcome::RefusedInput, "refused before sending"},
        {"body too big", bigPost, HttpOutcome::RefusedInput, "-byte limit"},
        {"silent", quiet, HttpOutcome::TimedOut, "sent nothing for 300 ms"},
        {"not http", requestTo(garbage.port()), HttpOutcome::ExchangeFailed, "no HTTP/1.x response"},
        {"declares too much", requestTo(huge.port()), HttpOutcome::TooLarge, "larger than the"},
    };
    Http11 http;
    for (const Case& c : cases) {
        const Http11Reply reply = http.exchange(c.request);
        EXPECT_EQ(reply.outcome, c.outcome) << c.name << ": " << reply.reason;
        EXPECT_NE(reply.reason.find(c.reasonHas), std::string::npos) << c.name << ": " << reply.reason;
        EXPECT_EQ(reply.status, -1) << c.name;
        EXPECT_TRUE(reply.fields.empty()) << c.name;
    }
    EXPECT_EQ(garbage.awaitConnections(1), 1) << "a refused request reached the server";
}

TEST(Http11CallTest, ResponseCutShortKeepsTheBytesThatArrived)
{
    for (const std::string& head : {std::string("Content-Length: 10\r\n"), std::string()}) {
        LoopbackHttpServer server(
            {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + head + "\r\n4\r\nabcd\r\n3\r\nef"});
        Http11 http;
        const Http11Reply reply = http.exchange(requestTo(server.port()));
        EXPECT_EQ(reply.outcome, HttpOutcome::ExchangeFailed);
        EXPECT_EQ(reply.body, "abcdef");
        EXPECT_NE(reply.reason.find("closed the connection before"), std::string::npos) << reply.reason;
    }
    LoopbackHttpServer overstated({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"});
    Http11 http;
    const Http11Reply reply = http.exchange(requestTo(overstated.port()));
    EXPECT_EQ(reply.outcome, HttpOutcome::ExchangeFailed);
    EXPECT_EQ(reply.body, "only this");
}

TEST(Http11CallTest, ProgressCountsTheBytesAndFalseCancels)
{
    const std::string body(200 * 1024, 'p');
    LoopbackHttpServer whole(
        {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body});
    Http11 http;
    Http11Request request = requestTo(whole.port());
    std::vector<std::uint64_t> seen;
    request.onProgress = [&seen](const Http11Progress& p) {
        seen.push_back(p.bytesReceived);
        return true;
    };
    const Http11Reply reply = http.exchange(request);
    ASSERT_TRUE(reply.complete()) << reply.reason;
    EXPECT_EQ(reply.body, body);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_GE(seen.back(), body.size());

    // A server that sends part and then nothing: the callback still hears
    // from the exchange while it waits, and stopping it ends the call at once
    // with what had arrived.
    LoopbackHttpServer stalls({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part", false, false});
    Http11Request stalled = requestTo(stalls.port());
    int calls = 0;
    stalled.onProgress = [&calls](const Http11Progress& p) { return ++calls < 5 || p.bytesReceived == 0; };
    const auto start = std::chrono::steady_clock::now();
    const Http11Reply canceled = http.exchange(stalled);
    EXPECT_EQ(canceled.outcome, HttpOutcome::Canceled) << canceled.reason;
    EXPECT_EQ(canceled.body, "first part");
    EXPECT_LT(std::chrono::steady_clock::now() - start, GENEROUS_WAIT) << "the cancel waited out the timeout";
}

} // namespace
