// Pieces of the quicclient tool: URL and option parsing, the summary
// figures, and the demo's HTTP server answering the library's HTTP calls.
#include "argParser.h"
#include "demoHttpServer.h"
#include "httpTarget.h"
#include "sessionReport.h"

#include "quicclient/client/NaloQuicClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace nalo::tools;

TEST(HttpTarget, ParsesUrls)
{
    struct Case {
        std::string url, host;
        uint16_t port;
        std::string path, query;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8080/a/b?x=1&y=2", "127.0.0.1", 8080, "/a/b", "?x=1&y=2"},
        {"example.org", "example.org", 80, "/", ""},
        {"http://[::1]:9000/p", "::1", 9000, "/p", ""},
        {"http://host?q", "host", 80, "/", "?q"},
    };
    for (const Case& c : cases) {
        HttpTarget t;
        std::string error;
        ASSERT_TRUE(parseHttpUrl(c.url, t, &error)) << c.url << ": " << error;
        EXPECT_EQ(t.host, c.host) << c.url;
        EXPECT_EQ(t.port, c.port) << c.url;
        EXPECT_EQ(t.path, c.path) << c.url;
        EXPECT_EQ(t.query, c.query) << c.url;
    }
}

TEST(HttpTarget, RefusesBadUrls)
{
    for (const char* url : {"https://host/", "http://:80/", "http://host:0/", "http://host:70000/",
                            "http://[::1/", "http://host:12ab/"}) {
        HttpTarget t;
        std::string error;
        EXPECT_FALSE(parseHttpUrl(url, t, &error)) << url;
        EXPECT_FALSE(error.empty()) << url;
    }
}

TEST(ArgParser, OptionsPositionalsAndErrors)
{
    ArgParser parser("x", "x A B", "test", {{"rate", "N", "rate", "5"}, {"flag", "", "a switch", ""}});
    std::string error;
    ASSERT_TRUE(parser.parse({"a", "--rate=7", "--flag", "b"}, 2, 2, &error)) << error;
    EXPECT_EQ(parser.positional(), (std::vector<std::string>{"a", "b"}));
    unsigned long long rate = 0;
    ASSERT_TRUE(parser.integer("rate", 1, 10, rate, &error));
    EXPECT_EQ(rate, 7u);
    EXPECT_TRUE(parser.has("flag"));

    const std::vector<std::vector<std::string>> bad = {
        {"a"}, {"a", "b", "c"}, {"a", "b", "--nope"}, {"a", "b", "--rate"}, {"a", "b", "--flag=1"}};
    for (const auto& args : bad) {
        ArgParser p("x", "x A B", "test", {{"rate", "N", "rate", "5"}, {"flag", "", "a switch", ""}});
        EXPECT_FALSE(p.parse(args, 2, 2, &error)) << args.back();
    }
    ArgParser ranged("x", "x", "test", {{"rate", "N", "rate", "50"}});
    ASSERT_TRUE(ranged.parse({}, 0, 0, &error));
    EXPECT_FALSE(ranged.integer("rate", 1, 10, rate, &error)); // default out of range is still refused
    EXPECT_NE(error.find("--rate"), std::string::npos);
}

TEST(SessionReport, PercentilesByNearestRank)
{
    EXPECT_EQ(percentile({}, 0.5), 0);
    EXPECT_EQ(percentile({3, 1, 2}, 0.5), 2);
    std::vector<double> hundred;
    for (int i = 1; i <= 100; ++i) hundred.push_back(i);
    EXPECT_EQ(percentile(hundred, 0.99), 99);
    EXPECT_EQ(percentile(hundred, 0.50), 50);
    EXPECT_EQ(percentile(hundred, 1.0), 100);
}

TEST(DemoHttpServer, AnswersTheLibrarysGetAndPost)
{
    DemoHttpServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    quicclient::client::NaloQuicClient client("", "", false, 0);
    client.initialize();
    const std::string get = client.requestHttp11Get("127.0.0.1", "/demo", server.port(), "?a=1");
    EXPECT_EQ(get, "Hello from the demo HTTP server: GET /demo?a=1\n");
    const std::string post = client.requestHttp11Post("127.0.0.1", "/p", server.port(), "{\"k\":1}", "json");
    EXPECT_EQ(post, "Hello from the demo HTTP server: POST /p with 7 bytes\n");
    server.stop();
    EXPECT_EQ(server.requestCount(), 2u);
}

} // namespace
