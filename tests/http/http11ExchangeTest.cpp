// Http11::request over real loopback sockets against a scripted server: what
// goes on the wire, every response framing and content coding, malformed and
// oversized responses, silent servers, unsafe input, and no leaked descriptors.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "compressText.h"
#include "quicclient/connection/tcp/http11.h"
#include "tests/support/fdCount.h"
#include "tests/support/loopbackHttpServer.h"

namespace {

using httptest::Coding;
using httptest::compressText;
using nalo::testsupport::LoopbackHttpServer;
using nalo::testsupport::ServerScript;
using quicclient::client::Http11;
using quicclient::client::HttpExchangeLimits;

// Exchanges that succeed never wait out their timeout, so they get a generous
// one that a loaded machine cannot hit; cases that must time out get a short one
// to stay fast. The library's own default is longer still.
constexpr std::chrono::milliseconds GENEROUS_IO_TIMEOUT{5000};
constexpr std::chrono::milliseconds SHORT_IO_TIMEOUT{300};
// 262144 bytes: small enough that the over-cap replies stay cheap to build, yet above the largest
// body that must succeed, 100000 bytes.
constexpr std::size_t TEST_RESPONSE_CAP = 256 * 1024;

HttpExchangeLimits testLimits(std::chrono::milliseconds ioTimeout = GENEROUS_IO_TIMEOUT)
{
    HttpExchangeLimits limits;
    limits.ioTimeout = ioTimeout;
    limits.maxResponseBytes = TEST_RESPONSE_CAP;
    return limits;
}

// `headFields` is spliced in between two lines, so it must be empty or made of whole lines, each
// with its own CRLF. The length is that of the body as sent, so for a compressed body it is the
// compressed size.
std::string withLength(const std::string& headFields, const std::string& body)
{
    return "HTTP/1.1 200 OK\r\n" + headFields + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// An empty string among the chunks would be written as size 0, which ends the body early.
std::string chunked(const std::string& headFields, const std::vector<std::string>& chunks)
{
    std::string wire = "HTTP/1.1 200 OK\r\n" + headFields + "Transfer-Encoding: chunked\r\n\r\n";
    char size[32];
    for (const std::string& chunk : chunks) {
        // Sizes on the wire are hexadecimal: "hel" goes out as 3, and a chunk of 200000 bytes as
        // 30d40.
        std::snprintf(size, sizeof(size), "%zx\r\n", chunk.size());
        wire += size + chunk + "\r\n";
    }
    return wire + "0\r\n\r\n";
}

// Each row carries its own offset, so a lost, repeated or swapped part changes the text. The same
// size gives the same text on every call, which lets a case build its reply and its expected value
// separately.
std::string bigText(std::size_t bytes)
{
    std::string text;
    while (text.size() < bytes) text += "row " + std::to_string(text.size()) + ": some repeated payload\n";
    text.resize(bytes);
    return text;
}

// With the GET flag set, the fourth argument is the query string; for a POST the same position
// carries the body.
std::string get(Http11& http, std::uint16_t port, const std::string& host = "127.0.0.1")
{
    return http.request(host, "/res", port, "?a=1", true, "none");
}

// Compares the entire request, so an added, missing or reordered header fails the test as well.
TEST(Http11WireTest, GetSendsExactlyTheComposedHead)
{
    LoopbackHttpServer server({withLength("", "fine")});
    Http11 http(testLimits());
    EXPECT_EQ(http.request("127.0.0.1", "/items", server.port(), "?page=2", true, "none"), "fine");
    // Stops the test here if no request arrived, since indexing the empty list below would be
    // undefined.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "GET /items?page=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The body type is given in capitals and must still come out as "Application/json". The body ends
// in CRLF, which has to be both counted and sent.
TEST(Http11WireTest, PostSendsHeadThenBody)
{
    LoopbackHttpServer server({withLength("", "created")});
    Http11 http(testLimits());
    const std::string body = "{\"a\": 1,\n \"b\": \"two\"}\r\n"; // line breaks are fine in a body
    EXPECT_EQ(http.request("localhost", "/post", server.port(), body, false, "JSON"), "created");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0],
              "POST /post HTTP/1.1\r\nContent-Type: Application/json\r\nHost: localhost\r\n"
              "Accept-Encoding: gzip, deflate, br\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(Http11WireTest, LargePostBodyArrivesWhole)
{
    LoopbackHttpServer server({withLength("", "ok")});
    Http11 http(testLimits());
    // 3 MiB, more than one send() can be expected to take, so the client has to carry on after
    // partial writes. It is also far above the response cap, which must not limit what is sent.
    const std::string body = bigText(3u << 20);
    EXPECT_EQ(http.request("127.0.0.1", "/up", server.port(), body, false, "text"), "ok");
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string seen = server.requests()[0];
    // Without this, a short request would make the subtraction below wrap and substr() throw
    // instead of reporting a plain failure.
    ASSERT_GE(seen.size(), body.size());
    EXPECT_EQ(seen.substr(seen.size() - body.size()), body);
}

// One scripted reply and the text request() must return for it. A failure and a truly empty body
// look the same to the caller, so NoContent expects the same value as the error cases.
struct ReplyCase {
    const char* name;
    // Built only when the case runs: every test runs in its own process, and
    // compressing every case's reply up front would cost each of them.
    std::function<ServerScript()> script;
    std::string expected; // the empty text for every failure
    bool waitsForTimeout = false;
};

// Lets gtest print the case's name in place of the object's raw bytes.
std::ostream& operator<<(std::ostream& os, const ReplyCase& c)
{
    return os << c.name;
}

// For replies whose end, proper or premature, is marked by the server closing the connection.
ServerScript closes(std::string reply)
{
    return ServerScript{std::move(reply), true, false};
}
// For replies the client must recognize as complete from their framing alone: waiting for a close
// would run into the timeout and return nothing.
ServerScript staysOpen(std::string reply)
{
    return ServerScript{std::move(reply), false, false};
}
// No reply at all, so only the client's own timeout ends the exchange.
ServerScript silent()
{
    return ServerScript{"", true, true};
}

// Objects at namespace scope are initialized in the order they are defined, so both texts come
// before the suite that copies them into its expected values.
const std::string TEXT = bigText(20000);

const std::string JSON_TEXT = "{\"items\":[1,2,3]}";

// Replies that must decode come first, then malformed ones, then those over the cap, and last the
// three that have to run into the timeout and are marked with a final true.
std::vector<ReplyCase> replyCases()
{
    return {
        {"ContentLength", [] { return closes(withLength("Server: fixture\r\n", "hello")); }, "hello"},
        {"ContentLengthKeptOpen", [] { return staysOpen(withLength("", "no close needed")); },
         "no close needed"},
        {"ErrorStatusBody",
         [] { return closes("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"); }, "not found"},
        {"BodyWithBlankLines", [] { return closes(withLength("", "a\r\n\r\nb\r\n\r\n")); },
         "a\r\n\r\nb\r\n\r\n"},
        {"BodyAbove64KiB", [] { return closes(withLength("", bigText(100000))); }, bigText(100000)},
        {"Chunked",
         [] {
             // The cuts fall inside a word, so the pieces must be joined with nothing added or
             // lost. The connection stays open, which leaves the zero chunk as the only sign of
             // the end.
             return staysOpen(chunked("", {"hel", "lo ", "world"}));
         },
         "hello world"},
        {"ChunkedWithTrailer",
         [] {
             // The extension after the size 2 must be skipped, and the trailer line after the zero
             // chunk must not end up in the body.
             return closes(
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\nok\r\n0\r\nT: 1\r\n\r\n");
         },
         "ok"},
        {"CloseDelimited", [] { return closes("HTTP/1.1 200 OK\r\nServer: old\r\n\r\nuntil the end"); },
         "until the end"},
        {"Http10CloseDelimited", [] { return closes("HTTP/1.0 200 OK\r\n\r\n" + TEXT); }, TEXT},
        {"ContinueThenFinal",
         [] { return closes("HTTP/1.1 100 Continue\r\n\r\n" + withLength("", "after continue")); },
         "after continue"},
        {"NoContent", [] { return staysOpen("HTTP/1.1 204 No Content\r\n\r\n"); }, ""},
        {"Gzip",
         [] { return closes(withLength("Content-Encoding: gzip\r\n", compressText(Coding::Gzip, TEXT))); },
         TEXT},
        {"GzipChunked",
         [] {
             // Two layers: the chunk framing has to come off before the gzip data can be decoded.
             return staysOpen(chunked("Content-Encoding: gzip\r\n", {compressText(Coding::Gzip, JSON_TEXT)}));
         },
         JSON_TEXT},
        {"DeflateZlib",
         [] {
             return closes(
                 withLength("Content-Encoding: deflate\r\n", compressText(Coding::ZlibDeflate, TEXT)));
         },
         TEXT},
        {"DeflateRaw",
         [] {
             // Bears the same coding name as the zlib-wrapped case above, so the client can only
             // tell the two apart by looking at the data.
             return closes(
                 withLength("Content-Encoding: deflate\r\n", compressText(Coding::RawDeflate, TEXT)));
         },
         TEXT},
        {"Brotli",
         [] { return closes(withLength("Content-Encoding: br\r\n", compressText(Coding::Brotli, TEXT))); },
         TEXT},
        {"BrotliCloseDelimited",
         [] {
             // Neither a length nor chunks: the compressed data is complete only once the server
             // closes.
             return closes("HTTP/1.1 200 OK\r\nContent-Encoding: br\r\n\r\n" +
                           compressText(Coding::Brotli, JSON_TEXT));
         },
         JSON_TEXT},
        {"CodingNameInCapitals",
         [] {
             // Coding names are case-insensitive in HTTP.
             return closes(withLength("Content-Encoding: GZIP\r\n", compressText(Coding::Gzip, JSON_TEXT)));
         },
         JSON_TEXT},
        {"NoStatusLine", [] { return closes("hello there\r\n\r\nbody"); }, ""},
        {"HeadCutByClose", [] { return closes("HTTP/1.1 200 OK\r\nContent-Len"); }, ""},
        {"LengthCutByClose", [] { return closes("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nonly this"); },
         ""},
        {"LengthNotANumber", [] { return closes("HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\nbody"); },
         ""},
        {"ChunkSizeNotHex",
         [] {
             return closes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nbody\r\n0\r\n\r\n");
         },
         ""},
        {"ChunkedCutByClose",
         [] { return closes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n"); }, ""},
        {"GzipCorrupt",
         [] {
             return closes(withLength("Content-Encoding: gzip\r\n", "\x1f\x8b\x08\x00garbage-not-deflate"));
         },
         ""},
        {"UnknownCoding", [] { return closes(withLength("Content-Encoding: compress\r\n", "whatever")); },
         ""},
        {"SwitchingProtocols",
         [] { return closes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"); }, ""},
        {"DeclaredLengthOverCap",
         [] { return staysOpen("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\nstart"); }, ""},
        {"CloseDelimitedOverCap",
         [] { return closes("HTTP/1.1 200 OK\r\n\r\n" + bigText(TEST_RESPONSE_CAP + 1)); }, ""},
        {"ChunkedOverCap",
         [] {
             // Each chunk is below the cap of 262144 bytes, but together they make 400000, so the
             // limit has to apply to the running total and not to single chunks.
             return closes(chunked("", {bigText(200000), bigText(200000)}));
         },
         ""},
        {"GzipInflatesOverCap",
         [] {
             // A run of one letter shrinks to far less than the cap on the wire and inflates to
             // one byte more than it, so the limit must hold for the decoded size too.
             return closes(withLength("Content-Encoding: gzip\r\n",
                                      compressText(Coding::Gzip, std::string(TEST_RESPONSE_CAP + 1, 'z'))));
         },
         ""},
        {"BrotliInflatesOverCap",
         [] {
             // The same check for the other decoder, with 1 MiB of output from a tiny reply.
             return closes(withLength("Content-Encoding: br\r\n",
                                      compressText(Coding::Brotli, std::string(4 * TEST_RESPONSE_CAP, 'z'))));
         },
         ""},
        {"HeadOverCap",
         [] { return closes("HTTP/1.1 200 OK\r\nX-Big: " + std::string(80 * 1024, 'h') + "\r\n\r\nbody"); },
         ""},
        {"SilentServer", [] { return silent(); }, "", true},
        {"SilentAfterHead", [] { return staysOpen("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"); }, "",
         true},
        {"CloseDelimitedNeverClosed",
         [] { return staysOpen("HTTP/1.1 200 OK\r\n\r\nthe server keeps the line open"); }, "", true},
    };
}

class Http11ReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Http11ReplyTest, ReturnsDecodedBodyOrEmpty)
{
    const ReplyCase& c = GetParam();
    // Counted with the fixture gone, so that its own sockets cannot blur the
    // count: whatever is left open then was left by the client.
    const int descriptorsBefore = nalo::testsupport::openFdCount();
    {
        // The reply is built here, inside the running test. Cases that must time out get the 300
        // ms limit, so each costs little; the others get 5 s.
        LoopbackHttpServer server(c.script());
        Http11 http(testLimits(c.waitsForTimeout ? SHORT_IO_TIMEOUT : GENEROUS_IO_TIMEOUT));
        EXPECT_EQ(get(http, server.port()), c.expected);
        // One connection is expected of the failing cases too: a bad reply is not a reason to ask
        // again.
        EXPECT_EQ(server.awaitConnections(1), 1);
    }
    EXPECT_EQ(nalo::testsupport::openFdCount(), descriptorsBefore);
}

INSTANTIATE_TEST_SUITE_P(Replies, Http11ReplyTest, ::testing::ValuesIn(replyCases()),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) {
                             // gtest appends this to the test's name, so case names must be unique
                             // and free of spaces and punctuation.
                             return std::string(info.param.name);
                         });

// Both spellings must connect. The header check looks at the second request, the one made with
// brackets, which have to appear exactly once around the address in Host.
TEST(Http11AddressTest, Ipv6LiteralWithAndWithoutBrackets)
{
    LoopbackHttpServer server({withLength("", "over ipv6")}, AF_INET6);
    Http11 http(testLimits());
    EXPECT_EQ(get(http, server.port(), "::1"), "over ipv6");
    EXPECT_EQ(get(http, server.port(), "[::1]"), "over ipv6");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_NE(server.requests()[1].find("\r\nHost: [::1]\r\n"), std::string::npos);
}

TEST(Http11AddressTest, NameIsResolved)
{
    LoopbackHttpServer server({withLength("", "by name")});
    Http11 http(testLimits());
    EXPECT_EQ(get(http, server.port(), "localhost"), "by name");
}

// Covers a refused connection, an empty host and a pair of brackets with nothing inside. Each must
// give the empty text and leave no descriptor open.
TEST(Http11AddressTest, FailuresBeforeAnyResponseGiveEmpty)
{
    Http11 http(testLimits());
    // Taken after the client is built, so anything it holds for its lifetime is in both counts.
    // The fixture below is gone before the second count.
    const int descriptorsBefore = nalo::testsupport::openFdCount();
    std::uint16_t closedPort = 0;
    {
        // Borrows a port from the kernel and gives it back, since a fixed number might belong to
        // some other program.
        LoopbackHttpServer gone({""});
        closedPort = gone.port();
    } // nothing listens there any more
    EXPECT_EQ(get(http, closedPort), "");
    EXPECT_EQ(get(http, closedPort, ""), "");
    EXPECT_EQ(get(http, closedPort, "[]"), "");
    EXPECT_EQ(nalo::testsupport::openFdCount(), descriptorsBefore);
}

TEST(Http11UnsafeInputTest, LineBreaksInHeadTextAreRefusedBeforeConnecting)
{
    LoopbackHttpServer server({withLength("", "served")});
    Http11 http(testLimits());
    // Built with an explicit length, because the plain literal would convert to an empty string
    // and the cases using it would test nothing.
    const std::string nul("\0", 1);
    const std::uint16_t port = server.port();
    // Each call puts a forbidden character in a different part of the head: host, path, query and
    // body type. A CRLF there would let the text add header lines or even a second request.
    EXPECT_EQ(http.request("127.0.0.1\r\nX-Evil: 1", "/res", port, "", true, "none"), "");
    EXPECT_EQ(
        http.request("127.0.0.1", "/res HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET /other", port, "", true, "none"),
        "");
    // A bare line feed without a carriage return has to be refused too, and so does the zero byte
    // in the next call.
    EXPECT_EQ(http.request("127.0.0.1", "/res", port, "?q=1\nX-Evil: 1", true, "none"), "");
    EXPECT_EQ(http.request("127.0.0.1", "/res", port, "?q=1" + nul, true, "none"), "");
    EXPECT_EQ(http.request("127.0.0.1", "/res" + nul, port, "body", false, "json"), "");
    // The body type is text for the head as well, unlike the body itself, where line breaks are
    // allowed.
    EXPECT_EQ(http.request("127.0.0.1", "/res", port, "body", false, "json\r\n"), "");
    // A request that is fine afterwards is the only one the server ever sees.
    EXPECT_EQ(http.request("127.0.0.1", "/res", port, "", true, "none"), "served");
    // Shows that the refused calls did not even connect; the request list alone could not tell
    // that from connecting and sending nothing.
    EXPECT_EQ(server.connections(), 1);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "GET /res HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The other tests set their own limits through testLimits(), so a changed default would go
// unnoticed without this one.
TEST(Http11LimitsTest, DefaultsAreTheLibraryBounds)
{
    const HttpExchangeLimits limits;
    EXPECT_EQ(limits.ioTimeout, quicclient::client::TCP_IO_TIMEOUT);
    EXPECT_EQ(limits.maxResponseBytes, quicclient::client::HTTP_MAX_RESPONSE_BYTES);
}

} // namespace
