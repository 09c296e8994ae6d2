// The quicclient program run as people run it, against real servers on
// loopback: Debian's nginx and scripted HTTP peers, the sample media and
// content servers. One table of command lines with the exit code and output
// each must give; the JSON output parsed; a binary body of several MB
// compared byte for byte; a server that stops mid-stream and a Ctrl-C.
#include "contentServer.h"
#include "mediaServer.h"
#include "tests/support/loopbackHttpServer.h"
#include "tests/support/loopbackPort.h"
#include "tests/support/nginxServer.h"
#include "tests/support/toolRunner.h"
#include "tests/support/uniqueFd.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>

namespace {

using nalo::tools::ChannelStats;
using nalo::tools::ContentServer;
using nalo::tools::MediaServer;
using nlohmann::json;
using toolstest::runTool;
using toolstest::ToolRun;

// The build has to define QUICCLIENT_BINARY as a string holding the path of the program; every run
// in these tests starts that binary as a separate process.
const std::string kTool = QUICCLIENT_BINARY;

// The seed alone decides the bytes, so the file the server holds and the expected body are the
// same on every run of the suite and a failure can be repeated. All 256 byte values can occur,
// zero, CR and LF among them, which is what makes a text-mode copy or a C string on the way show
// up as a difference.
std::string randomBytes(size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

// Adds up what the server has taken in on all its channels. The callbacks handed to runTool poll
// this sum to learn that a stream is really under way before they stop a server or send a signal.
// On the shared server the sum also covers earlier tests, so callers there compare against a value
// read just before the run.
uint64_t bytesIn(const MediaServer& server)
{
    uint64_t total = 0;
    for (const ChannelStats& s : server.stats()) total += s.bytesIn;
    return total;
}

// Text for a failed check. Each output is cut to its first 2000 characters, because a run may
// print a body of several MB, while the full stdout size stays in the heading so that a short or
// doubled body is still visible.
std::string describe(const ToolRun& run)
{
    std::ostringstream text;
    text << "exit " << run.exitCode << " signal " << run.termSignal << (run.timedOut ? " TIMED OUT" : "")
         << "\n--- stdout (" << run.out.size() << " bytes) ---\n"
         << run.out.substr(0, 2000) << "\n--- stderr ---\n"
         << run.err.substr(0, 2000);
    return text.str();
}

// The servers are started once and shared by all tests of the suite through static pointers, so a
// test must leave them running and must allow for what earlier tests did to their counters. A test
// that needs to stop a server creates its own. Command lines name the servers by placeholders,
// since their ports are known only after the setup; expand() fills them in and run() starts the
// tool with the result.
class QuicclientCommandTest : public ::testing::Test {
protected:
    // Runs once before the first test. An ASSERT that fails here returns at once, so pointers
    // assigned further down stay null.
    static void SetUpTestSuite()
    {
        // 5,000,017 bytes: an odd length, so no power-of-two buffer size divides it and the last
        // read or write is always a partial one. A tool that drops or pads the tail fails the
        // comparison.
        blob_ = new std::string(randomBytes(5 * 1000 * 1000 + 17, 12));
        nginx_ = new nalo::testsupport::NginxServer({{"blob.bin", *blob_},
                                                     {"hello.txt", "hello from nginx\n"},
                                                     {"empty.txt", ""},
                                                     {"dir/index.html", "index\n"}});
        // Content-Length has to match the scripted body exactly, 3 for "rec" here and 11 for
        // "error page" with its newline below. With a larger number the client would wait for
        // bytes that never come.
        recorder_ = new nalo::testsupport::LoopbackHttpServer(
            {"HTTP/1.1 200 OK\r\nServer: recorder\r\nContent-Length: 3\r\n\r\nrec", true, false});
        failing_ = new nalo::testsupport::LoopbackHttpServer(
            {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 11\r\n\r\nerror page\n", true, false});
        // No status line and no header, so the client gets bytes it cannot read as a response.
        // That has to end differently from a refused connect or a timeout.
        garbage_ =
            new nalo::testsupport::LoopbackHttpServer({"this is no HTTP response\r\n\r\n", true, false});
        silent_ = new nalo::testsupport::LoopbackHttpServer({"", false, true});
        content_ = new ContentServer();
        std::string error;
        ASSERT_TRUE(content_->start(&error)) << error;
        media_ = new MediaServer();
        ASSERT_TRUE(media_->start(&error)) << error;
        // TCP and UDP have separate port spaces, so a number free in one says nothing about the
        // other. Each is looked up for its own socket type: the TCP one for get, the UDP one for
        // stream.
        freeTcpPort_ = nalo::testsupport::unusedLoopbackPort(SOCK_STREAM);
        freeUdpPort_ = nalo::testsupport::unusedLoopbackPort(SOCK_DGRAM);
        // Bound and never read: a QUIC server that never answers.
        silentUdp_ = new nalo::testsupport::UniqueFd(
            nalo::testsupport::boundLoopbackSocket(SOCK_DGRAM, &silentUdpPort_));
    }
    // Deletes in the reverse order of creation. Deleting a null pointer does nothing, so this also
    // works after a setup that stopped half way.
    static void TearDownTestSuite()
    {
        delete silentUdp_;
        delete media_;
        delete content_;
        delete silent_;
        delete garbage_;
        delete failing_;
        delete recorder_;
        delete nginx_;
        delete blob_;
    }

    // Fills {nginx}, {recorder}, {failing}, {garbage}, {silent}, {closed},
    // {media}, {udpclosed}, {udpsilent}, {content} and {ca} in a command line.
    static std::vector<std::string> expand(const std::vector<std::string>& args)
    {
        const std::map<std::string, std::string> values = {
            {"{nginx}", "http://127.0.0.1:" + std::to_string(nginx_->port())},
            {"{recorder}", "http://127.0.0.1:" + std::to_string(recorder_->port())},
            {"{failing}", "http://127.0.0.1:" + std::to_string(failing_->port())},
            {"{garbage}", "http://127.0.0.1:" + std::to_string(garbage_->port())},
            {"{silent}", "http://127.0.0.1:" + std::to_string(silent_->port())},
            {"{closed}", "http://127.0.0.1:" + std::to_string(freeTcpPort_)},
            {"{media}", std::to_string(media_->port())},
            {"{udpclosed}", std::to_string(freeUdpPort_)},
            {"{udpsilent}", std::to_string(silentUdpPort_)},
            {"{content}", std::to_string(content_->port())},
            {"{ca}", media_->caFile()}};
        std::vector<std::string> out;
        // Takes a copy of each argument, since the replacement below changes it and the caller's
        // table must keep its placeholders for the trace.
        for (std::string arg : args) {
            // Searches from the start again after each replacement, so a placeholder used twice in
            // one argument is filled twice. This ends only if no value contains its own key.
            // Braces that match no key are left alone, which lets a JSON body such as {"k":1} pass
            // through unchanged.
            for (const auto& [key, value] : values)
                for (size_t at = arg.find(key); at != std::string::npos; at = arg.find(key))
                    arg.replace(at, key.size(), value);
            out.push_back(arg);
        }
        return out;
    }
    // For runs that need no callback and no time limit of their own. Tests that act while the tool
    // is running call runTool directly and have to call expand() themselves.
    static ToolRun run(const std::vector<std::string>& args) { return runTool(kTool, expand(args)); }

    static std::string* blob_;
    static nalo::testsupport::NginxServer* nginx_;
    static nalo::testsupport::LoopbackHttpServer *recorder_, *failing_, *garbage_, *silent_;
    static ContentServer* content_;
    static MediaServer* media_;
    // The first two are ports where nothing should answer. silentUdpPort_ is written by
    // boundLoopbackSocket through its pointer argument, so it is valid only once silentUdp_ has
    // been created.
    static uint16_t freeTcpPort_, freeUdpPort_, silentUdpPort_;
    static nalo::testsupport::UniqueFd* silentUdp_;
};

// All pointers start as null so that the teardown can delete them whether or not the setup got as
// far as assigning them.
std::string* QuicclientCommandTest::blob_ = nullptr;
nalo::testsupport::NginxServer* QuicclientCommandTest::nginx_ = nullptr;
nalo::testsupport::LoopbackHttpServer* QuicclientCommandTest::recorder_ = nullptr;
nalo::testsupport::LoopbackHttpServer* QuicclientCommandTest::failing_ = nullptr;
nalo::testsupport::LoopbackHttpServer* QuicclientCommandTest::garbage_ = nullptr;
nalo::testsupport::LoopbackHttpServer* QuicclientCommandTest::silent_ = nullptr;
ContentServer* QuicclientCommandTest::content_ = nullptr;
MediaServer* QuicclientCommandTest::media_ = nullptr;
uint16_t QuicclientCommandTest::freeTcpPort_ = 0;
uint16_t QuicclientCommandTest::freeUdpPort_ = 0;
uint16_t QuicclientCommandTest::silentUdpPort_ = 0;
nalo::testsupport::UniqueFd* QuicclientCommandTest::silentUdp_ = nullptr;

// One row of the table. Rows are written as plain brace lists, so the order of the members
// matters: a new member belongs at the end and needs a default, or the existing rows change their
// meaning. A row ending in "", true sets an empty stdoutLacks and then stdoutEmpty.
struct CommandCase {
    std::vector<std::string> args;
    // The status the process itself must return. The codes for get failures are the ones curl
    // uses, such as 7 for a failed connect and 28 for a timeout; 2 stands for a command line or
    // file refused before anything is sent, and 1 for a stream that failed.
    int exitCode;
    std::string stdoutHas;                   // "" for no check
    std::string stderrHas;                   // "" for no check
    std::string stdoutLacks = std::string(); // "" for no check
    // False means that stdout is not checked for this, not that it must hold something. True
    // guards scripts that pipe the output: a failed get must not hand them an error text as if it
    // were the body.
    bool stdoutEmpty = false;
    // Bounds the library's log: a failed connect once printed thousands of
    // polling lines. A streaming run with --verbose logs every send, so it
    // goes unbounded.
    size_t stderrMaxBytes = 20000;
};

// Each row is a process of its own, and the rows use EXPECT checks only, so one wrong row does not
// keep the later ones from running.
TEST_F(QuicclientCommandTest, CommandLinesGiveTheirExitCodeAndOutput)
{
    // Some rows work in pairs. hello.txt is fetched twice with -i, once for the start of the head
    // and once for the blank line between head and body. "{nginx}/dir" names a folder without its
    // final slash, which nginx answers with a redirect, and the row expects that 301 to be shown
    // as it is with exit code 0, not followed. An untrusted certificate is run twice too, once for
    // the failure and once for the trust source it names.
    const std::vector<CommandCase> cases = {
        // Status codes: any complete response is a success unless --fail.
        {{"get", "{nginx}/missing.txt"}, 0, "404", "404 Not Found (exit code 0; --fail makes it 22)"},
        {{"get", "--fail", "{nginx}/missing.txt"}, 22, "", "404 Not Found (--fail)", "", true},
        {{"get", "{failing}/x"}, 0, "error page", "500 Internal Server Error"},
        {{"get", "-f", "{failing}/x"}, 22, "", "500 Internal Server Error (--fail)", "", true},
        {{"get", "-i", "{nginx}/dir"}, 0, "HTTP/1.1 301 Moved Permanently", ""},
        {{"get", "{nginx}/empty.txt"}, 0, "", "", "", true},
        {{"get", "-i", "{nginx}/hello.txt"}, 0, "HTTP/1.1 200 OK\r\nServer: nginx", ""},
        {{"get", "-i", "{nginx}/hello.txt"}, 0, "\r\n\r\nhello from nginx\n", "", "HTTP/1.1 200 OK\r\n\r\n"},
        // Failures each with their own code and a message saying which.
        {{"get", "http://127.0.0.1:{content}/\r\nX-Evil: 1"},
         3,
         "",
         "refused locally: the URL holds bytes a request head cannot carry",
         "",
         true},
        {{"get", "http://no-such-host.invalid/"}, 6, "", "could not resolve host", "", true},
        {{"get", "{closed}/"}, 7, "", "could not connect to 127.0.0.1:", "", true},
        {{"get", "--timeout", "0.5", "{silent}/"}, 28, "", "timed out", "", true},
        {{"get", "{garbage}/"}, 56, "", "no usable response", "", true},
        {{"get", "-o", "/nonexistent-dir/out.bin", "{nginx}/hello.txt"}, 23, "", "cannot write", "", true},
        {{"post", "{nginx}/echo", "hello", "--type", "yaml"}, 2, "", "--type must be json, xml or text"},
        {{"post", "{nginx}/echo", "hello body"}, 0, "hello body", ""},
        // Streaming: channels refused up front; a rate the machine may or may
        // not meet still ends the run well (the verdict's wording is checked
        // in SessionReport's unit test, with known figures).
        {{"stream", "127.0.0.1", "{media}", "--ca", "{ca}", "--channel", "imu_", "--no-imu"},
         2,
         "",
         "imu_ is the paced motion channel"},
        {{"stream", "127.0.0.1", "{media}", "--ca", "{ca}", "--channel", "abcd"},
         2,
         "",
         "unknown channel \"abcd\""},
        {{"stream", "127.0.0.1", "{media}", "--ca", "{ca}", "--channel", "dpth", "--no-imu", "--duration",
          "0.5"},
         0,
         "dpth",
         ""},
        {{"stream", "127.0.0.1", "{media}", "--ca", "{ca}", "--rate", "100000", "--frame-size", "1000",
          "--duration", "1"},
         0,
         "player  vid_",
         ""},
        {{"stream", "127.0.0.1", "{media}", "--duration", "0.5"}, 1, "", "certificate not trusted"},
        // A move mid-stream: counted in the summary, the echo still whole.
        {{"stream", "127.0.0.1", "{media}", "--ca", "{ca}", "--duration", "1", "--migrate-after", "0.3"},
         0,
         "migrations 1 (refused 0), local address 127.0.0.1:",
         ""},
        {{"stream", "127.0.0.1", "{media}", "--ca", "{ca}", "--migrate-after", "-1"},
         2,
         "",
         "--migrate-after"},
        // A trust file is checked before connecting, and a refused
        // certificate names what was trusted.
        {{"stream", "127.0.0.1", "{media}", "--ca", "/nonexistent/ca.pem"},
         2,
         "",
         "--ca /nonexistent/ca.pem: no such file",
         "",
         true},
        {{"stream", "127.0.0.1", "{media}", "--ca", "/dev/null"},
         2,
         "",
         "holds no PEM certificate",
         "",
         true},
        // So are the files a run writes for looking at it afterwards.
        {{"stream", "127.0.0.1", "{media}", "--ca", "{ca}", "--qlog", "/nonexistent-dir"},
         2,
         "",
         "--qlog /nonexistent-dir: no such directory",
         "",
         true},
        {{"stream", "127.0.0.1", "{media}", "--ca", "{ca}", "--keylog", "/nonexistent-dir/keys.log"},
         2,
         "",
         "--keylog /nonexistent-dir/keys.log: No such file or directory",
         "",
         true},
        {{"stream", "127.0.0.1", "{media}", "--duration", "0.5"},
         1,
         "",
         "certificate not trusted: unknown issuer (trusted: the system store"},
        // A connect that cannot succeed ends with the library's reason; only
        // a server that never answers waits, for the handshake timeout.
        {{"stream", "127.0.0.1", "{udpclosed}", "--ca", "{ca}"}, 1, "", ": connection refused\n"},
        {{"stream", "nalo-no-such-host.invalid", "4433", "--ca", "{ca}"}, 1, "", "host name did not resolve"},
        {{"stream", "127.0.0.1", "{udpsilent}", "--ca", "{ca}"},
         1,
         "",
         "within the handshake timeout (is the server up on that UDP port?"},
        // Library lines go to stderr with --verbose, and waiting never spins a log.
        {{"stream", "127.0.0.1", "{media}", "--ca", "{ca}", "--duration", "0.3", "--verbose"},
         0,
         "ok",
         "Connecting...",
         "Connecting...",
         false,
         SIZE_MAX},
        {{"stream", "127.0.0.1", "{udpclosed}", "--ca", "{ca}", "--duration", "0.3", "--verbose"},
         1,
         "",
         "could not connect to 127.0.0.1:",
         "Connecting..."},
        // The content service: names resolved to IPv4, IPv6 refused plainly.
        {{"contents", "localhost", "{content}"}, 0, "Studio interview", ""},
        {{"contents", "::1", "{content}"}, 6, "", "reached over IPv4 only", "", true},
        // Options.
        {{"--version"}, 0, "quicclient ", ""},
        {{"-x"}, 2, "", "unknown option -x"},
        {{"get", "-x", "{nginx}/"}, 2, "", "unknown option -x"},
        {{"stream", "-h"}, 0, "imu_ always runs beside it", ""},
    };
    for (const CommandCase& c : cases) {
        // Joins the arguments as they stand in the table, before expand(), so a failure names the
        // row by its placeholders and can be found by a text search.
        std::string line;
        for (const std::string& arg : c.args) line += " " + arg;
        // The trace lasts until the end of this pass of the loop, so it is attached to all checks
        // of this row and to none of the next.
        SCOPED_TRACE("quicclient" + line);
        const ToolRun r = run(c.args);
        // A run killed by a signal or by the time limit also ends up here; describe() prints the
        // signal and the timeout so the two can be told from a wrong exit code.
        EXPECT_EQ(r.exitCode, c.exitCode) << describe(r);
        const auto has = [](const std::string& text, const std::string& part) {
            return text.find(part) != std::string::npos;
        };
        EXPECT_TRUE(c.stdoutHas.empty() || has(r.out, c.stdoutHas)) << "stdout lacks " << c.stdoutHas << "\n"
                                                                    << describe(r);
        EXPECT_TRUE(c.stderrHas.empty() || has(r.err, c.stderrHas)) << "stderr lacks " << c.stderrHas << "\n"
                                                                    << describe(r);
        // The test for an empty string is needed here: find("") succeeds at position 0 in any
        // text, so without it each row that has no stdoutLacks would fail.
        EXPECT_TRUE(c.stdoutLacks.empty() || !has(r.out, c.stdoutLacks))
            << "stdout holds " << c.stdoutLacks << "\n"
            << describe(r);
        // Reads as "if stdoutEmpty is set, stdout must be empty"; with the flag off the first half
        // is true and the output is not looked at.
        EXPECT_TRUE(!c.stdoutEmpty || r.out.empty()) << describe(r);
        // Control bytes of a refused URL are shown escaped, never raw.
        EXPECT_EQ(r.err.find("\r\nX-Evil"), std::string::npos) << describe(r);
        // The limit matters most for the --verbose row against a closed port, which keeps the
        // default 20000 bytes. The verbose run that does stream passes SIZE_MAX and so can never
        // fail here.
        EXPECT_LE(r.err.size(), c.stderrMaxBytes) << "a log that spins: " << describe(r);
    }
}

// Looks at the requests from the server's side, which shows what really went over the wire and not
// what the tool says it sent.
TEST_F(QuicclientCommandTest, RequestsCarryEncodedTargetsAndTheDeclaredType)
{
    // One argument with spaces, quotes, a query and a fragment. runTool passes it without a shell,
    // so the quotes reach the tool as they are.
    ASSERT_EQ(run({"get", "{recorder}/a b/\"x\"?q=1 2#fragment"}).exitCode, 0);
    // The form with host, port, path and key=value as separate arguments. The tool has to add the
    // leading slash and the question mark: "p" and "k=v" become /p?k=v.
    ASSERT_EQ(run({"get", "127.0.0.1", std::to_string(recorder_->port()), "p", "k=v"}).exitCode, 0);
    ASSERT_EQ(run({"post", "{recorder}/j", "{\"k\":1}", "--type", "json"}).exitCode, 0);
    const std::vector<std::string> requests = recorder_->requests();
    // The count holds only while no other test in this suite sends to {recorder}. It is an ASSERT
    // because the lines below index the first three requests.
    ASSERT_EQ(requests.size(), 3u);
    // rfind with position 0 can match only at the very start, so this is a test for a prefix.
    // Spaces become %20 and quotes %22, in the path and in the query alike, while "?" and "=" keep
    // their meaning and stay as they are.
    EXPECT_EQ(requests[0].rfind("GET /a%20b/%22x%22?q=1%202 HTTP/1.1\r\n", 0), 0u) << requests[0];
    // A fragment is for the client alone and is not part of a request target, so it must appear
    // nowhere in the request, headers included.
    EXPECT_EQ(requests[0].find("fragment"), std::string::npos) << requests[0];
    EXPECT_EQ(requests[1].rfind("GET /p?k=v HTTP/1.1\r\n", 0), 0u) << requests[1];
    EXPECT_NE(requests[2].find("Content-Type: Application/json\r\n"), std::string::npos) << requests[2];
    // The blank line in front of the JSON shows that the body follows the head directly and that
    // its braces and quotes were not encoded.
    EXPECT_NE(requests[2].find("\r\n\r\n{\"k\":1}"), std::string::npos) << requests[2];
}

// Sends the same body down both output paths, stdout and -o, since each could change the bytes in
// its own way.
TEST_F(QuicclientCommandTest, BinaryBodyArrivesByteForByte)
{
    const ToolRun toStdout = run({"get", "{nginx}/blob.bin"});
    ASSERT_EQ(toStdout.exitCode, 0) << describe(toStdout);
    EXPECT_EQ(toStdout.out.size(), blob_->size());
    // Compares inside EXPECT_TRUE and not with EXPECT_EQ, which would print both strings of 5 MB
    // on a difference. The size check above already tells whether bytes are missing or only
    // changed.
    EXPECT_TRUE(toStdout.out == *blob_) << "the body on stdout differs from the file";

    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array; a
    // pointer to a string literal would not do.
    char dir[] = "/tmp/quicclient-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/blob.bin";
    const ToolRun toFile = run({"get", "-o", file, "{nginx}/blob.bin"});
    ASSERT_EQ(toFile.exitCode, 0) << describe(toFile);
    // With -o the body goes to the file only. A copy on stdout would end up in whatever reads the
    // tool's output.
    EXPECT_TRUE(toFile.out.empty());
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line declares a
    // function named written instead of a string.
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(written == *blob_) << "the file holds " << written.size() << " bytes, not the body";
    // The file has to go first, because rmdir removes only an empty folder.
    std::remove(file.c_str());
    ::rmdir(dir);
}

// Pins the field names and types that scripts reading --json rely on, for get, contents, stream
// and demo, each in its good case and for get and stream in a failed one. json::parse throws on
// anything that is not a single JSON document, so a stray log line on stdout fails the test as
// well.
TEST_F(QuicclientCommandTest, JsonOutputParses)
{
    const ToolRun get = run({"get", "-i", "--json", "{nginx}/hello.txt"});
    ASSERT_EQ(get.exitCode, 0) << describe(get);
    const json g = json::parse(get.out);
    EXPECT_EQ(g["status"], 200);
    EXPECT_EQ(g["result"], "ok");
    // The length of "hello from nginx" with its newline: 16 + 1 = 17.
    EXPECT_EQ(g["body_bytes"], 17);
    EXPECT_EQ(g["status_line"], "HTTP/1.1 200 OK");
    bool server = false;
    // Each header is a pair of name and value in an array, which keeps order and repeated names.
    // The loop accepts the Server field at any position and checks only how its value starts, so
    // the nginx version does not matter.
    for (const json& field : g["headers"])
        server = server || (field[0] == "Server" && field[1].get<std::string>().rfind("nginx", 0) == 0);
    EXPECT_TRUE(server) << g.dump();

    // A failed run still writes its report to stdout, with the exit code repeated inside, so a
    // reader of the JSON need not look at the process status.
    const ToolRun failed = run({"get", "--json", "{closed}/"});
    EXPECT_EQ(failed.exitCode, 7);
    const json f = json::parse(failed.out);
    EXPECT_EQ(f["result"], "failed");
    EXPECT_EQ(f["exit_code"], 7);
    EXPECT_NE(f["reason"].get<std::string>().find("could not connect"), std::string::npos);

    const ToolRun contents = run({"contents", "--json", "127.0.0.1", "{content}"});
    ASSERT_EQ(contents.exitCode, 0) << describe(contents);
    const json c = json::parse(contents.out);
    // Compares with the list the running server gives out, so changing the sample contents does
    // not break this test.
    EXPECT_EQ(c["list"], content_->contentList());
    EXPECT_EQ(c["address"], "127.0.0.1");

    const ToolRun stream = run(
        {"stream", "--json", "127.0.0.1", "{media}", "--ca", "{ca}", "--duration", "0.5", "--rate", "40"});
    ASSERT_EQ(stream.exitCode, 0) << describe(stream);
    const json s = json::parse(stream.out);
    EXPECT_EQ(s["result"], "ok");
    EXPECT_EQ(s["role"], "player");
    // The report lists the data channel first and imu_ second. The two name checks below guard the
    // index, so a changed order is reported as such and not as odd figures.
    const json& data = s["channels"][0];
    const json& imu = s["channels"][1];
    EXPECT_EQ(data["name"], "vid_");
    EXPECT_GT(data["sent_bytes"].get<uint64_t>(), 0u);
    // At the end of a good run the echo must be complete, not merely close: the tool has to wait
    // for what is still on its way back before it writes the report.
    EXPECT_EQ(data["echoed_bytes"], data["sent_bytes"]);
    EXPECT_EQ(imu["name"], "imu_");
    EXPECT_EQ(imu["echoed_samples"], imu["sent_samples"]);
    EXPECT_GT(imu["rtt_p50_ms"].get<double>(), 0);
    // A loose bound, ten times the 0.5 s run, so that a busy machine does not fail it. It still
    // catches a wrong unit: 1 ms reported in microseconds as 1000 would pass, but 10 ms as 10000
    // would not.
    EXPECT_LT(imu["rtt_p99_ms"].get<double>(), 5000) << "round trips longer than the run";
    // Only the requested rate is checked, since the rate reached depends on the machine.
    EXPECT_EQ(s["rate"]["target_fps"], 40.0);
    EXPECT_GT(s["connect_ms"].get<double>(), 0);
    EXPECT_EQ(s["version"], 1);
    // The library's own figures: the link and each channel's sends.
    const json& link = s["link"];
    EXPECT_GT(link["packets_sent"].get<uint64_t>(), 0u) << link.dump();
    // The link also carries packet headers, the imu_ channel and the handshake, so its count can
    // be larger than the payload of one channel but not smaller.
    EXPECT_GE(link["bytes_sent"].get<uint64_t>(), data["sent_bytes"].get<uint64_t>());
    EXPECT_GT(link["rtt_us"].get<uint64_t>(), 0u);
    EXPECT_GT(link["path_mtu"].get<uint64_t>(), 0u);
    // Two separate counts of the same bytes, the library's and the tool's own. If they differ, one
    // of them misses a send or counts it twice.
    EXPECT_EQ(data["stats"]["bytes_sent"], data["sent_bytes"]);
    EXPECT_EQ(data["stats"]["sends"], data["frames_sent"]);
    EXPECT_EQ(data["stats"]["sends_refused"], 0);
    // Not an equality: the last acknowledgements may still be on their way when the figures are
    // read.
    EXPECT_LE(data["stats"]["bytes_acked"].get<uint64_t>(), data["stats"]["bytes_sent"].get<uint64_t>());
    EXPECT_EQ(imu["stats"]["sends"], imu["sent_samples"]);

    // A run that never connected has no echo, so nothing intact to show.
    const ToolRun refused = run({"stream", "--json", "127.0.0.1", "{udpclosed}", "--ca", "{ca}"});
    ASSERT_EQ(refused.exitCode, 1) << describe(refused);
    const json refusedReport = json::parse(refused.out);
    EXPECT_EQ(refusedReport["result"], "failed");
    EXPECT_EQ(refusedReport["echo_intact"], false);
    // The time is null and not 0, so that a reader cannot take a connect that never happened for a
    // very fast one.
    EXPECT_TRUE(refusedReport["connect_ms"].is_null());
    EXPECT_NE(refusedReport["reason"].get<std::string>().find("connection refused"), std::string::npos)
        << refusedReport.dump();

    // No address, port or trust file is passed, so demo has to bring its own servers. The report
    // covers three stream sessions, one HTTP get and one contents request.
    const ToolRun demo = run({"demo", "--json", "--duration", "0.5"});
    ASSERT_EQ(demo.exitCode, 0) << describe(demo);
    const json d = json::parse(demo.out);
    EXPECT_EQ(d["result"], "ok");
    // An ASSERT, because the next line reads the third session.
    ASSERT_EQ(d["sessions"].size(), 3u);
    EXPECT_EQ(d["sessions"][2]["role"], "cg");
    EXPECT_EQ(d["http_get"]["status"], 200);
    EXPECT_EQ(d["contents"]["result"], "ok");
}

// On a terminal the table's result column is the failure's one line; when
// stdout goes elsewhere the reason is on stderr too, for whoever reads that.
TEST_F(QuicclientCommandTest, AFailureIsShownOnceOnATerminal)
{
    if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "util-linux script is not installed";
    // Calls expand() directly, because run() would start the tool itself and here it has to be
    // started by script.
    const std::vector<std::string> args = expand({"stream", "127.0.0.1", "{udpclosed}", "--ca", "{ca}"});
    std::string command = kTool;
    // script hands this string to a shell, and the arguments are joined without quotes. That works
    // for words, ports and plain paths; an argument with a space or a shell character would be
    // split or interpreted.
    for (const std::string& arg : args) command += " " + arg;
    // script(1) runs the command on a terminal of its own and copies it out.
    const ToolRun onTerminal = runTool("/usr/bin/script", {"-qefc", command, "/dev/null"});
    // The -e option makes script return the status of the command it ran, so the 1 is quicclient's
    // own.
    EXPECT_EQ(onTerminal.exitCode, 1) << describe(onTerminal);
    // On the terminal stdout and stderr arrive as one text, so onTerminal.out holds both. Counting
    // the phrase therefore finds a second copy of the reason whichever stream it was written to.
    size_t shown = 0;
    for (size_t at = onTerminal.out.find("connection refused"); at != std::string::npos;
         at = onTerminal.out.find("connection refused", at + 1))
        ++shown;
    EXPECT_EQ(shown, 1u) << describe(onTerminal);

    // The same command with its output captured by runTool: now the table on stdout and the line
    // on stderr must each carry the reason, since a caller may keep only one of them.
    const ToolRun piped = run({"stream", "127.0.0.1", "{udpclosed}", "--ca", "{ca}"});
    EXPECT_EQ(piped.exitCode, 1) << describe(piped);
    EXPECT_NE(piped.out.find("FAILED: could not connect to 127.0.0.1:"), std::string::npos)
        << describe(piped);
    EXPECT_NE(piped.err.find("quicclient stream: could not connect to 127.0.0.1:"), std::string::npos)
        << describe(piped);
}

// Moves at 0.3 s of a 1 s run, so there is traffic both before and after the move, and the equal
// totals below show that nothing was lost on either side of it.
TEST_F(QuicclientCommandTest, StreamMigrateAfterMovesTheConnectionAndReportsIt)
{
    const ToolRun stream = run({"stream", "--json", "127.0.0.1", "{media}", "--ca", "{ca}", "--duration", "1",
                                "--migrate-after", "0.3"});
    ASSERT_EQ(stream.exitCode, 0) << describe(stream);
    const json s = json::parse(stream.out);
    EXPECT_EQ(s["result"], "ok");
    EXPECT_EQ(s["echo_intact"], true);
    EXPECT_EQ(s["channels"][0]["echoed_bytes"], s["channels"][0]["sent_bytes"]);
    EXPECT_EQ(s["channels"][1]["echoed_samples"], s["channels"][1]["sent_samples"]);
    const json& m = s["migration"];
    // Counted apart from refused, so a move that was tried and turned down cannot pass for one
    // that took place.
    EXPECT_EQ(m["migrations"], 1);
    EXPECT_EQ(m["refused"], 0);
    EXPECT_EQ(m["local_before"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << m.dump();
    EXPECT_EQ(m["local_after"].get<std::string>().rfind("127.0.0.2:", 0), 0u) << m.dump();
    // Without the option the report has no migration part.
    const ToolRun plain =
        run({"stream", "--json", "127.0.0.1", "{media}", "--ca", "{ca}", "--duration", "0.3"});
    ASSERT_EQ(plain.exitCode, 0) << describe(plain);
    // The key must be absent, not null or zero, so a reader can tell "not asked for" from "asked
    // for and no move made".
    EXPECT_FALSE(json::parse(plain.out).contains("migration"));
}

// --qlog and --keylog leave a qlog file per connection and the session's
// TLS secrets (in a file only its owner may read) for qvis and Wireshark.
TEST_F(QuicclientCommandTest, StreamWritesQlogAndKeyLog)
{
    char dirTemplate[] = "/tmp/nalo-cli-diag-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    // Copied only after mkdtemp has filled in the name; before that the array still ends in the X
    // characters.
    const std::string dir = dirTemplate;
    const std::string keys = dir + "/keys.log";
    const ToolRun stream = run({"stream", "127.0.0.1", "{media}", "--ca", "{ca}", "--duration", "0.3",
                                "--qlog", dir, "--keylog", keys});
    ASSERT_EQ(stream.exitCode, 0) << describe(stream);
    // The summary shows the library's figures too.
    EXPECT_NE(stream.out.find("bandwidth estimate"), std::string::npos) << stream.out;
    EXPECT_NE(stream.out.find("vid_ sends"), std::string::npos) << stream.out;
    std::ifstream keyFile(keys);
    const std::string keyText((std::istreambuf_iterator<char>(keyFile)), std::istreambuf_iterator<char>());
    // The labels of the key log format that Wireshark reads. The first secret opens the handshake
    // packets and the second the application data, so a log with just one of them is of little
    // use.
    EXPECT_NE(keyText.find("CLIENT_HANDSHAKE_TRAFFIC_SECRET "), std::string::npos) << keyText.substr(0, 200);
    EXPECT_NE(keyText.find("CLIENT_TRAFFIC_SECRET_0 "), std::string::npos);
    struct stat status {};
    ASSERT_EQ(::stat(keys.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also holds: 0100600 & 0777 = 0600. Whoever
    // reads this file can decrypt the session, so group and others must have no access.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    size_t qlogFiles = 0;
    std::string qlogText;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // The key log lies in the same folder, so the files are picked out by their extension
        // before they are counted.
        if (entry.path().extension() != ".sqlog") continue;
        ++qlogFiles;
        std::ifstream in(entry.path());
        qlogText.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // One connection gives one file. This also makes qlogText unambiguous, since the loop keeps
    // only the text of the last file it read.
    EXPECT_EQ(qlogFiles, 1u);
    EXPECT_EQ(qlogText.rfind('\x1e', 0), 0u) << "a JSON text sequence starts with a record separator";
    EXPECT_NE(qlogText.find("packet_sent"), std::string::npos);
    // Comes last, because the checks above read the files in this folder.
    std::filesystem::remove_all(dir);
}

// A server that stops mid-stream: the run reports what was sent and echoed
// until then, and says the server closed the connection.
TEST_F(QuicclientCommandTest, ServerStoppingMidStreamKeepsTheFigures)
{
    // A server of its own, since the shared one would be gone for all the tests that follow.
    MediaServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    // The duration of 30 s is far longer than the run should take, so it is the stop that ends it
    // and not the clock. The limit of 60 s leaves room for the tool to notice and write its
    // report.
    const ToolRun r = runTool(kTool,
                              {"stream", "--json", "127.0.0.1", std::to_string(server.port()), "--ca",
                               server.caFile(), "--duration", "30"},
                              std::chrono::seconds(60), [&server](pid_t) {
                                  // Returning false asks runTool to call again later. Waiting for
                                  // 2,000,000 bytes makes sure that both directions have been
                                  // running for a while, so there are figures to keep.
                                  if (bytesIn(server) < 2000000) return false;
                                  // Called while the tool is still sending, which is the point of
                                  // the test; returning true afterwards tells runTool that the
                                  // callback has done its work.
                                  server.stop();
                                  return true;
                              });
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    const json s = json::parse(r.out);
    EXPECT_EQ(s["result"], "failed");
    EXPECT_NE(s["reason"].get<std::string>().find("server closed the connection"), std::string::npos)
        << r.out;
    // How far the echo trails the server's intake when it stops depends on
    // the windows and the machine's load; what must hold is that the figures
    // gathered before the failure survive it.
    const json& data = s["channels"][0];
    EXPECT_GE(data["sent_bytes"].get<uint64_t>(), 2000000u) << r.out;
    EXPECT_GT(data["echoed_bytes"].get<uint64_t>(), 0u) << r.out;
    // An upper bound only: the echo may trail when the server goes, but it can never be more than
    // what was sent.
    EXPECT_LE(data["echoed_bytes"].get<uint64_t>(), data["sent_bytes"].get<uint64_t>()) << r.out;
    EXPECT_GT(s["channels"][1]["echoed_samples"].get<uint64_t>(), 0u) << r.out;
}

// Ctrl-C: the run ends early with its summary and the shell's code for the
// signal; a second signal ends it at once, killed by that signal.
TEST_F(QuicclientCommandTest, InterruptEndsWithTheSummary)
{
    // Both signals take the same path and differ only in the exit code and the name shown in the
    // summary.
    for (const int signal : {SIGINT, SIGTERM}) {
        // media_ still counts the bytes of earlier tests and of the first pass, so the callback
        // waits for 1,000,000 bytes on top of this value. Against a fixed total it could fire
        // before the tool has connected.
        const uint64_t before = bytesIn(*media_);
        const ToolRun r =
            runTool(kTool, expand({"stream", "127.0.0.1", "{media}", "--ca", "{ca}", "--duration", "30"}),
                    std::chrono::seconds(20), [&](pid_t pid) {
                        // Keeps the signal back until data is flowing. By then the tool is past
                        // its start-up, so the signal meets the running stream and not the default
                        // action of a process that has not yet set its handlers.
                        if (bytesIn(*media_) < before + 1000000) return false;
                        ::kill(pid, signal);
                        return true;
                    });
        // 130 for SIGINT (128 + 2) and 143 for SIGTERM (128 + 15). This is a normal exit with that
        // code, unlike the double signal below, where termSignal is checked.
        EXPECT_EQ(r.exitCode, 128 + signal) << describe(r);
        EXPECT_NE(r.out.find(signal == SIGINT ? "stopped (SIGINT)" : "stopped (SIGTERM)"), std::string::npos)
            << describe(r);
        // The heading of the results table, which shows that the full summary was printed and not
        // only the line about the signal.
        EXPECT_NE(r.out.find("role    chan"), std::string::npos) << describe(r);
    }

    // Two different signals are sent below, because a second SIGINT that arrives while the first
    // is still pending is merged with it and the tool would see only one.
    const uint64_t before = bytesIn(*media_);
    const ToolRun twice =
        runTool(kTool, expand({"stream", "127.0.0.1", "{media}", "--ca", "{ca}", "--duration", "30"}),
                std::chrono::seconds(20), [&](pid_t pid) {
                    if (bytesIn(*media_) < before + 1000000) return false;
                    ::kill(pid, SIGINT);
                    ::kill(pid, SIGTERM); // both pending: handled one after the other
                    return true;
                });
    // Either signal may be the one handled second, and that is the one that kills the process, so
    // both are accepted.
    EXPECT_TRUE(twice.termSignal == SIGINT || twice.termSignal == SIGTERM) << describe(twice);
    // Without the table heading, the run did not go through its usual end between the two signals.
    EXPECT_EQ(twice.out.find("role    chan"), std::string::npos) << "no graceful end: " << describe(twice);
}

} // namespace
