// Pieces of the quicclient tool: URL and option parsing, the summary
// figures, and the demo's HTTP server answering the library's HTTP calls.
#include "demoHttpServer.h"
#include "httpTarget.h"
#include "sessionReport.h"
#include "tools/certgen/certgen.h"
#include "tools/common/argParser.h"
#include "tools/common/numberText.h"
#include "trustFile.h"

#include "quicclient/client/NaloQuicClient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace nalo::tools;

TEST(HttpTarget, ParsesUrls)
{
    // The expected query keeps its leading "?", and a URL without a path yields "/".
    struct Case {
        std::string url, host;
        uint16_t port;
        std::string path, query;
    };
    // In "/%41%zz50%" the escape %41 is valid and stays as it is, while the percent signs before
    // "zz" and at the end start no valid escape and become %25. Non-ASCII bytes are encoded one by
    // one, so the two bytes C3 BC give %C3%BC.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8080/a/b?x=1&y=2", "127.0.0.1", 8080, "/a/b", "?x=1&y=2"},
        {"example.org", "example.org", 80, "/", ""},
        {"http://[::1]:9000/p", "::1", 9000, "/p", ""},
        {"http://host?q", "host", 80, "/", "?q"},
        // The fragment stays with the client; what a request line cannot carry is encoded.
        {"http://h/a b/#frag", "h", 80, "/a%20b/", ""},
        {"HTTP://h/x?q=a b&c=\"d\"#f?g", "h", 80, "/x", "?q=a%20b&c=%22d%22"},
        {"http://h/%41%zz50%", "h", 80, "/%41%25zz50%25", ""},
        {"http://h/\xc3\xbc{}|^`<>", "h", 80, "/%C3%BC%7B%7D%7C%5E%60%3C%3E", ""},
        {"http://h/a?b?c=/d@e:f", "h", 80, "/a", "?b?c=/d@e:f"},
        // CR and LF stay, so the request is refused before anything is sent.
        {"http://h/a\r\nX: y", "h", 80, "/a\r\nX:%20y", ""},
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
    // In order: a scheme other than http, an empty host, port 0, a port above 65535, an unclosed
    // IPv6 bracket, letters after the port digits, user information before the host, and a colon
    // with no port.
    for (const char* url : {"https://host/", "http://:80/", "http://host:0/", "http://host:70000/",
                            "http://[::1/", "http://host:12ab/", "http://user:pw@host/", "http://host:/"}) {
        HttpTarget t;
        std::string error;
        EXPECT_FALSE(parseHttpUrl(url, t, &error)) << url;
        EXPECT_FALSE(error.empty()) << url;
    }
}

TEST(ArgParser, OptionsPositionalsAndErrors)
{
    // Each option gives its name, value label, help text and default. An empty label makes it a
    // switch: --flag takes no value, while --rate must have one.
    ArgParser parser("x", "x A B", "test", {{"rate", "N", "rate", "5"}, {"flag", "", "a switch", ""}});
    std::string error;
    // The two numbers bound the count of positional arguments. Options may stand between
    // positionals, so "a" and "b" are collected around --rate and --flag.
    ASSERT_TRUE(parser.parse({"a", "--rate=7", "--flag", "b"}, 2, 2, &error)) << error;
    EXPECT_EQ(parser.positional(), (std::vector<std::string>{"a", "b"}));
    unsigned long long rate = 0;
    ASSERT_TRUE(parser.integer("rate", 1, 10, rate, &error));
    EXPECT_EQ(rate, 7u);
    EXPECT_TRUE(parser.has("flag"));

    // One positional too few, one too many, an unknown option, a missing value, and a value given
    // to a switch.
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

TEST(NumberText, WholeNumbersAndPortsAreRangeChecked)
{
    struct Case {
        std::string text;
        unsigned long long min, max;
        bool ok;
        unsigned long long value;
    };
    // 18446744073709551615 is the largest 64-bit value and must parse. One more must be refused,
    // not wrap round to 0. Signs, blanks and a hex prefix are refused too, so the text must be
    // digits from end to end.
    const std::vector<Case> cases = {
        {"0", 0, 10, true, 0},
        {"10", 0, 10, true, 10},
        {"11", 0, 10, false, 0},
        {"", 0, 10, false, 0},
        {"-1", 0, 10, false, 0},
        {"+3", 0, 10, false, 0},
        {" 3", 0, 10, false, 0},
        {"3 ", 0, 10, false, 0},
        {"12x", 0, 100, false, 0},
        {"0x1", 0, 100, false, 0},
        {"1", 2, 10, false, 0},
        {"18446744073709551615", 0, ~0ull, true, ~0ull},
        {"18446744073709551616", 0, ~0ull, false, 0},
    };
    for (const Case& c : cases) {
        // The starting value differs from every expected one, so a parser that reports success
        // without storing its result is caught.
        unsigned long long value = 12345;
        EXPECT_EQ(parseUnsigned(c.text, c.min, c.max, value), c.ok) << "\"" << c.text << "\"";
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    uint16_t port = 0;
    EXPECT_TRUE(parsePort("65535", port));
    EXPECT_EQ(port, 65535);
    EXPECT_FALSE(parsePort("0", port));
    // The third argument admits port 0, but the upper limit of 65535 still holds.
    EXPECT_TRUE(parsePort("0", port, true));
    EXPECT_EQ(port, 0);
    EXPECT_FALSE(parsePort("65536", port, true));
    double d = 0;
    EXPECT_TRUE(parseDecimal("2.5", 0, 3, d));
    EXPECT_EQ(d, 2.5);
    // "nan" needs care because it compares false against both bounds, so a plain test for below or
    // above the range would let it through. "1e400" is too large for a double, and "3.5" is merely
    // above the maximum of 3.
    for (const char* bad : {"", "nan", "inf", "3.5", "1e400", " 1", "1s"})
        EXPECT_FALSE(parseDecimal(bad, 0, 3, d)) << bad;
}

TEST(ArgParser, ShortOptionsAndUnknownOnes)
{
    // The fifth field is the one-letter form of the option.
    const std::vector<OptionDef> defs = {{"output", "FILE", "write here", "", 'o'},
                                         {"include", "", "head too", "", 'i'}};
    ArgParser parser("x", "x URL", "test", defs);
    std::string error;
    // -o takes the next word as its value, which leaves "u" as the single positional the bounds
    // require.
    ASSERT_TRUE(parser.parse({"-i", "-o", "f.bin", "u"}, 1, 1, &error)) << error;
    EXPECT_TRUE(parser.has("include"));
    EXPECT_EQ(parser.value("output"), "f.bin");
    ArgParser attached("x", "x URL", "test", defs);
    // The value may follow the letter directly, as in -of.bin. A lone "-" counts as a positional,
    // while "--" does not, so the count stays at one.
    ASSERT_TRUE(attached.parse({"-of.bin", "-", "--"}, 1, 1, &error)) << error;
    EXPECT_EQ(attached.value("output"), "f.bin");
    EXPECT_EQ(attached.positional(), (std::vector<std::string>{"-"}));
    // In "-ix" the first letter is a known switch, but the unknown x after it must still fail the
    // whole word. In the third row -o comes last and has no value.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-x", "u"}, {"-ix", "u"}, {"u", "-o"}, {"-Z"}}) {
        ArgParser p("x", "x URL", "test", defs);
        EXPECT_FALSE(p.parse(args, 1, 1, &error)) << args[0];
        EXPECT_NE(error.find("-"), std::string::npos) << error;
    }
    ArgParser unknown("x", "x URL", "test", defs);
    EXPECT_FALSE(unknown.parse({"-x", "u"}, 1, 1, &error));
    EXPECT_EQ(error, "unknown option -x");
    ArgParser help("x", "x URL", "test", defs);
    // Help succeeds although the one required positional is absent.
    ASSERT_TRUE(help.parse({"-h"}, 1, 1, &error));
    EXPECT_TRUE(help.helpRequested());
    EXPECT_NE(help.usage().find("-o, --output FILE"), std::string::npos) << help.usage();
}

TEST(SessionReport, PercentilesByNearestRank)
{
    // An empty sample gives 0 instead of reading an element that is not there.
    EXPECT_EQ(percentile({}, 0.5), 0);
    // The input is out of order on purpose. Half of 3 values is 1.5, which rounds up to rank 2,
    // and the second smallest value is 2.
    EXPECT_EQ(percentile({3, 1, 2}, 0.5), 2);
    std::vector<double> hundred;
    // The values 1 to 100 equal their own ranks, so the expected percentile can be read straight
    // off the fraction.
    for (int i = 1; i <= 100; ++i) hundred.push_back(i);
    EXPECT_EQ(percentile(hundred, 0.99), 99);
    EXPECT_EQ(percentile(hundred, 0.50), 50);
    EXPECT_EQ(percentile(hundred, 1.0), 100);
}

// Whether a --rate was met depends on the machine, so the report's verdict
// is checked here on rows with known figures rather than on a live run.
TEST(SessionReport, AMissedRateIsSaidOutLoudAndAMetOneIsNot)
{
    struct RateCase {
        const char* name;
        double targetFps;
        uint64_t framesSent;
        double sendSeconds;
        bool missed;
    };
    // The verdict turns at 95 percent of the target: for 1000 frames/s over one second, 949 frames
    // is a miss and 950 is met. A target of 0 means no rate was asked for, so it can be neither.
    const RateCase cases[] = {
        {"far below the target", 100000, 20000, 1.0, true},
        {"just under the met share", 1000, 949, 1.0, true},
        {"at the met share", 1000, 950, 1.0, false},
        {"above the target", 1000, 1200, 1.0, false},
        {"no rate asked for", 0, 5000, 1.0, false},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRow row;
        row.role = "player";
        row.channel = "vid_";
        row.targetFps = c.targetFps;
        row.result.ok = true;
        row.result.framesSent = c.framesSent;
        row.result.bytesSent = c.framesSent * 1000;
        row.result.sendSeconds = c.sendSeconds;
        char* text = nullptr;
        size_t length = 0;
        // The stream allocates the buffer itself and sets text and length only on a flush or
        // close. It must therefore be closed before either is read, and the buffer belongs to the
        // caller, who frees it.
        FILE* out = open_memstream(&text, &length);
        ASSERT_NE(out, nullptr);
        printSummaryTable(out, {row});
        std::fclose(out);
        // Copied before the buffer is freed, because the checks below still need the text.
        const std::string summary(text, length);
        std::free(text);
        const bool saysMissed = summary.find("vid_: rate missed: target") != std::string::npos;
        // Compared with the expected verdict in both directions, so a warning on a met rate fails
        // just as a missing one does.
        EXPECT_EQ(saysMissed, c.missed) << summary;
        EXPECT_EQ(summary.find("ok, rate missed") != std::string::npos, c.missed) << summary;
        if (c.missed) {
            char target[64];
            std::snprintf(target, sizeof target, "target %.0f frames/s", c.targetFps);
            EXPECT_NE(summary.find(target), std::string::npos) << summary;
        }
        const Json session = sessionJson(row);
        if (c.targetFps > 0) {
            EXPECT_EQ(session["rate"]["met"], !c.missed);
            EXPECT_EQ(session["rate"]["target_fps"], c.targetFps);
        } else {
            // Without a target the whole rate object is left out, so a reader of the JSON cannot
            // mistake "not asked for" for "missed".
            EXPECT_FALSE(session.contains("rate"));
        }
    }
}

TEST(DemoHttpServer, AnswersTheLibrarysGetAndPost)
{
    DemoHttpServer server;
    std::string error;
    // The server has to be started before the requests, which take the port to connect to from it.
    ASSERT_TRUE(server.start(&error)) << error;
    quicclient::client::NaloQuicClient client("", "", false, 0);
    client.initialize();
    const std::string get = client.requestHttp11Get("127.0.0.1", "/demo", server.port(), "?a=1");
    // The reply echoes path and query, which shows that the query passed with its "?" arrives
    // joined to the path.
    EXPECT_EQ(get, "Hello from the demo HTTP server: GET /demo?a=1\n");
    const std::string post = client.requestHttp11Post("127.0.0.1", "/p", server.port(), "{\"k\":1}", "json");
    // The body {"k":1} is 7 bytes long, and the server reports the size it received.
    EXPECT_EQ(post, "Hello from the demo HTTP server: POST /p with 7 bytes\n");
    server.stop();
    // One GET and one POST make two, so a retried or duplicated request would show up here.
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST(TrustFile, CaFileIsCheckedBeforeConnecting)
{
    nalo::certgen::TempDirectory dir("nalo-cli-trust");
    const nalo::certgen::CertificateSet certs = nalo::certgen::generateCaSigned(dir.path());
    EXPECT_EQ(caFileProblem(certs.caCertFile), "");
    // The server's own certificate passes as well: the check asks for a PEM certificate, not for
    // one that belongs to a CA.
    EXPECT_EQ(caFileProblem(certs.certFile), "");
    std::ofstream(dir.file("notes.txt")) << "not a certificate\n";
    const struct {
        std::string path, problem;
    } refused[] = {
        {dir.file("missing.pem"), "no such file"},
        {dir.path(), "a directory"},
        {certs.keyFile, "holds no PEM certificate"}, // PEM, but a key
        {dir.file("notes.txt"), "holds no PEM certificate"},
    };
    for (const auto& r : refused) {
        const std::string problem = caFileProblem(r.path);
        // rfind with position 0 can match only at the start, so this tests that the message begins
        // with the option and the path.
        EXPECT_EQ(problem.rfind("--ca " + r.path + ": ", 0), 0u) << problem;
        EXPECT_NE(problem.find(r.problem), std::string::npos) << problem;
    }
}

TEST(TrustFile, NamesWhatConnectionsTrust)
{
    const char* savedFile = std::getenv("SSL_CERT_FILE");
    const char* savedDirectory = std::getenv("SSL_CERT_DIR");
    // The values are copied because later setenv and unsetenv calls may invalidate what getenv
    // returned. After this the pointers serve only to tell whether a variable was set. The null
    // check is needed since a std::string cannot be built from a null pointer.
    const std::string file = savedFile ? savedFile : "", directory = savedDirectory ? savedDirectory : "";
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    EXPECT_EQ(trustedCertificatesText(), "the system store only");
    ::setenv("SSL_CERT_FILE", "/etc/nalo/ca.pem", 1);
    EXPECT_EQ(trustedCertificatesText(), "the system store and /etc/nalo/ca.pem");
    ::setenv("SSL_CERT_DIR", "/etc/nalo/certs", 1);
    // The file variable is still set here, so the text must name both, the file first.
    EXPECT_EQ(trustedCertificatesText(),
              "the system store and /etc/nalo/ca.pem and the directory /etc/nalo/certs");
    // The environment is shared by the whole process, so the old state is put back for later
    // tests. A variable that was unset is removed again, not left empty. The checks above are
    // EXPECTs, so a failed one does not skip this step.
    savedFile ? (void)::setenv("SSL_CERT_FILE", file.c_str(), 1) : (void)::unsetenv("SSL_CERT_FILE");
    savedDirectory ? (void)::setenv("SSL_CERT_DIR", directory.c_str(), 1) : (void)::unsetenv("SSL_CERT_DIR");
}

} // namespace
