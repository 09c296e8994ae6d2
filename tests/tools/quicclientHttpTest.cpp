// quicclient get and post as curl users run them, against scripted loopback
// peers: -i writes the head to stdout before the body, an IPv6 URL sends its
// Host in brackets, --data-binary sends a file's or stdin's bytes whole, -o
// keeps what arrived when the transfer fails or Ctrl-C stops it, and the
// progress line stays off a stderr that is no terminal.
#include "tests/support/loopbackHttpServer.h"
#include "tests/support/loopbackServer.h"
#include "tests/support/toolRunner.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

namespace {

using nalo::testsupport::LoopbackHttpServer;
using toolstest::runTool;
using toolstest::ToolRun;

const std::string kTool = QUICCLIENT_BINARY;

// Cuts stdout to 400 characters, as it may hold a whole body, but keeps stderr in full, since the
// messages under test are there.
std::string describe(const ToolRun& r)
{
    return "exit " + std::to_string(r.exitCode) + "\nstdout: " + r.out.substr(0, 400) + "\nstderr: " + r.err;
}

// A scratch folder removed with everything in it.
class ScratchDir {
public:
    // mkdtemp replaces the X characters in the local array with a unique name. If it fails, path_
    // is empty, and the destructor then removes nothing.
    ScratchDir()
    {
        char pattern[] = "/tmp/quicclient-http-XXXXXX";
        path_ = ::mkdtemp(pattern) ? pattern : "";
    }
    ~ScratchDir()
    {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    // Only joins the names; the file is not created or looked for, so tests can also use it for a
    // path that must not exist.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A file that cannot be opened reads as an empty string, so a comparison with the expected content
// fails for a missing file too.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary and closes at the end of the statement, so the bytes are in the file
// before a tool run that follows can open it.
void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// The fixed seed gives the same bytes each time; the cast keeps the low 8 bits of each random
// number.
std::string binaryBytes(std::size_t count)
{
    std::mt19937 random(23);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Ends without a line break, so each test adds the blank line and the body itself. The body must
// have 5 bytes, as "hello" has.
const std::string kHead = "HTTP/1.1 200 OK\r\nServer: scripted\r\nContent-Length: 5";

TEST(QuicclientHttpTest, IncludeWritesTheHeadToStdoutBeforeTheBody)
{
    LoopbackHttpServer server({kHead + "\r\n\r\nhello"});
    const ToolRun r =
        runTool(kTool, {"get", "-i", "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    // An exact match, so the order of head and body and the blank line between them are checked,
    // and nothing else may be printed around them.
    EXPECT_EQ(r.out, kHead + "\r\n\r\nhello");
    EXPECT_EQ(r.err.find("HTTP/1.1"), std::string::npos) << describe(r);
}

TEST(QuicclientHttpTest, Ipv6UrlSendsTheHostInBrackets)
{
    LoopbackHttpServer server({kHead + "\r\n\r\nhello"}, AF_INET6);
    const std::string port = std::to_string(server.port());
    const ToolRun r = runTool(kTool, {"get", "http://[::1]:" + port + "/six"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.out, "hello");
    ASSERT_EQ(server.requests().size(), 1u);
    // Compares the whole request: the port stands outside the brackets, and no header other than
    // Host is sent.
    EXPECT_EQ(server.requests()[0], "GET /six HTTP/1.1\r\nHost: [::1]:" + port + "\r\n\r\n");
}

TEST(QuicclientHttpTest, DataBinarySendsAFileOrStdinWhole)
{
    ScratchDir dir;
    const std::string body = binaryBytes(3u << 20); // zero bytes, CR LF and all
    writeFile(dir.file("body.bin"), body);
    // A 204 has no body, so the response ends with its head and the client has nothing more to
    // wait for.
    LoopbackHttpServer server({"HTTP/1.1 204 No Content\r\n\r\n"});
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/up";
    const ToolRun fromFile = runTool(kTool, {"post", "--data-binary", "@" + dir.file("body.bin"), url});
    ASSERT_EQ(fromFile.exitCode, 0) << describe(fromFile);
    // The shell is there only for the stdin redirect. Tool, URL and file are passed as $0, $1 and
    // $2, so they need no quoting inside the script, and exec puts the tool in the shell's place,
    // so the exit code is the tool's.
    const ToolRun fromStdin =
        runTool("/bin/sh", {"-c", "exec \"$0\" post --type json --data-binary @- \"$1\" < \"$2\"", kTool, url,
                            dir.file("body.bin")});
    ASSERT_EQ(fromStdin.exitCode, 0) << describe(fromStdin);
    ASSERT_EQ(server.requests().size(), 2u);
    for (const std::string& request : server.requests()) {
        // Has to come before the subtraction below, which is unsigned and would wrap around for a
        // request shorter than the body.
        ASSERT_GE(request.size(), body.size());
        EXPECT_TRUE(request.compare(request.size() - body.size(), body.size(), body) == 0)
            << "the server did not get the body as sent";
        // 3 << 20 is 3145728, and it must be declared for stdin as well, so the tool has to know
        // the full length before it sends the head.
        EXPECT_NE(request.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    }
    EXPECT_NE(server.requests()[1].find("Content-Type: Application/json\r\n"), std::string::npos);

    const ToolRun missing = runTool(kTool, {"post", "--data-binary", "@" + dir.file("absent"), url});
    // The code curl uses for a local file it cannot read, apart from the codes for network
    // failures.
    EXPECT_EQ(missing.exitCode, 26) << describe(missing);
    EXPECT_NE(missing.err.find("cannot read " + dir.file("absent")), std::string::npos) << describe(missing);
}

TEST(QuicclientHttpTest, OutputFileKeepsWhatArrivedWhenTheTransferBreaks)
{
    ScratchDir dir;
    // Promises 100 bytes and sends 10, so the end of the connection cannot be taken for the end of
    // the body.
    LoopbackHttpServer server({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part"});
    const ToolRun r = runTool(
        kTool, {"get", "-o", dir.file("out.bin"), "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
    EXPECT_EQ(r.exitCode, 56) << describe(r);
    EXPECT_EQ(readFile(dir.file("out.bin")), "first part");
    EXPECT_NE(r.err.find("closed the connection before the response was complete"), std::string::npos)
        << describe(r);
    // "first part" is 10 bytes long. The message has to give this number, so the user knows that
    // the file is there but incomplete.
    EXPECT_NE(r.err.find("keeps the 10 bytes that arrived"), std::string::npos) << describe(r);
    EXPECT_EQ(r.err.find("MB received"), std::string::npos)
        << "a progress line on a stderr that is no terminal";
}

TEST(QuicclientHttpTest, CtrlCStopsTheDownloadAndKeepsWhatArrived)
{
    ScratchDir dir;
    // Sends part of the body, and once the client's kernel has taken all of
    // it, holds the connection open without another byte.
    std::atomic<bool> delivered{false};
    // Reads the request up to its blank line, one byte at a time and with at most 5 s of waiting
    // per byte, so a client that stalls cannot hang the test.
    nalo::testsupport::LoopbackServer server([&delivered](int fd) {
        char byte = 0;
        std::string head;
        pollfd pfd{fd, POLLIN, 0};
        while (head.find("\r\n\r\n") == std::string::npos && ::poll(&pfd, 1, 5000) > 0 &&
               ::recv(fd, &byte, 1, 0) == 1)
            head += byte;
        // Declares 1000 bytes and sends 10, so the client goes on waiting and only the signal can
        // end the download early.
        nalo::testsupport::sendRaw(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst part");
        for (int i = 0; i < 500; ++i) { // bounded: 5 s
            int unacked = -1;
            // SIOCOUTQ gives the bytes in the send queue that the peer has not yet acknowledged.
            // Zero means that the client's side has received them all; a send that returned would
            // show only that they were queued here.
            if (::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked == 0) break;
            ::poll(nullptr, 0, 10);
        }
        delivered = true;
        ::poll(&pfd, 1, 20000); // until the client goes
    });
    const ToolRun r = runTool(kTool,
                              {"get", "-o", dir.file("out.bin"), "--timeout", "30",
                               "http://127.0.0.1:" + std::to_string(server.port()) + "/"},
                              std::chrono::seconds(60), [&delivered](pid_t pid) {
                                  // Without this wait the signal could arrive before any of the
                                  // body did, and there would be nothing to keep.
                                  if (!delivered) return false;
                                  ::kill(pid, SIGINT);
                                  return true;
                              });
    // 128 + 2, the shell's code for SIGINT.
    EXPECT_EQ(r.exitCode, 130) << describe(r);
    EXPECT_EQ(readFile(dir.file("out.bin")), "first part");
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << describe(r);
}

TEST(QuicclientHttpTest, ProgressLineOnlyWhenStderrIsATerminal)
{
    if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "util-linux script is not installed";
    ScratchDir dir;
    // 100000 bytes are 0.10 MB when a MB is 1,000,000 bytes, which is the figure the progress line
    // must show at the end.
    LoopbackHttpServer server(
        {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'd')});
    // The same shell line is used for both runs, so the terminal is the only difference between
    // them. Its parts are not quoted and must hold no spaces.
    const std::string get =
        kTool + " get -o " + dir.file("out.bin") + " http://127.0.0.1:" + std::to_string(server.port()) + "/";
    // script(1) runs the command on a terminal of its own and copies it out.
    const ToolRun onTerminal = runTool("/usr/bin/script", {"-qefc", get, "/dev/null"});
    ASSERT_EQ(onTerminal.exitCode, 0) << describe(onTerminal);
    // The carriage return at the start lets each update overwrite the last one in place.
    EXPECT_NE(onTerminal.out.find("\r  0.10 MB received, "), std::string::npos) << describe(onTerminal);
    EXPECT_EQ(readFile(dir.file("out.bin")).size(), 100000u);
    const ToolRun onPipe = runTool("/bin/sh", {"-c", get});
    ASSERT_EQ(onPipe.exitCode, 0) << describe(onPipe);
    // Nothing at all may be on stderr here, as a successful download has neither an error nor
    // progress to report to a pipe.
    EXPECT_TRUE(onPipe.err.empty()) << describe(onPipe);
}

} // namespace
