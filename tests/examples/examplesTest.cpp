// The programs in examples/ run as a newcomer runs them, against the sample
// servers on loopback (the media server and the content server in this
// process, Debian's nginx for HTTP): each must do its job and exit 0, and
// when the peer is missing or untrusted say why and exit 1.
#include "contentServer.h"
#include "mediaServer.h"
#include "tests/support/loopbackPort.h"
#include "tests/support/nginxServer.h"
#include "tests/support/toolRunner.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using toolstest::runTool;
using toolstest::ToolRun;

const std::string kStreamingExample = STREAMING_EXAMPLE;
const std::string kContentHttpExample = CONTENT_HTTP_EXAMPLE;
// nginx serves this as /page.txt, and the content test looks for both its length and its text in
// the example's output, here "GET (34 bytes):" and then the line itself.
const std::string kPage = "hello from nginx, for the example\n";
// The tests pass the program a path to post to but no body, so this text has to match the one
// built into the example, all 26 bytes of it.
const std::string kPostedBody = "{\"example\":\"content-http\"}"; // what the example posts

std::string describe(const ToolRun& run)
{
    std::ostringstream text;
    // A failing program's last words matter most, so stderr keeps its end while stdout keeps its
    // start. With 5000 characters of stderr the cut begins at 2000. At 3000 or fewer it begins at
    // 0, because the unsigned subtraction would wrap round and substr would throw.
    text << "exit " << run.exitCode << " signal " << run.termSignal << (run.timedOut ? " TIMED OUT" : "")
         << "\n--- stdout ---\n"
         << run.out.substr(0, 3000) << "\n--- stderr (last part) ---\n"
         << run.err.substr(run.err.size() > 3000 ? run.err.size() - 3000 : 0);
    return text.str();
}

class Examples : public ::testing::Test {
protected:
    // StreamingFailure inherits this but is a suite of its own, so the servers are started anew
    // for it, in the same static pointers. A failed ASSERT leaves this function at once, and the
    // servers after it stay null.
    static void SetUpTestSuite()
    {
        std::string error;
        media_ = std::make_unique<nalo::tools::MediaServer>();
        ASSERT_TRUE(media_->start(&error)) << error;
        content_ = std::make_unique<nalo::tools::ContentServer>();
        ASSERT_TRUE(content_->start(&error)) << error;
        nginx_ = std::make_unique<nalo::testsupport::NginxServer>(
            std::map<std::string, std::string>{{"page.txt", kPage}});
    }
    // Resetting here ends the servers with their suite, in the reverse of the order they started,
    // instead of leaving them to static destruction.
    static void TearDownTestSuite()
    {
        nginx_.reset();
        content_.reset();
        media_.reset();
    }

    // Dereferences media_, so it may be called only between set-up and tear-down.
    static std::string mediaPort() { return std::to_string(media_->port()); }

    static std::unique_ptr<nalo::tools::MediaServer> media_;
    static std::unique_ptr<nalo::tools::ContentServer> content_;
    static std::unique_ptr<nalo::testsupport::NginxServer> nginx_;
};

std::unique_ptr<nalo::tools::MediaServer> Examples::media_;
std::unique_ptr<nalo::tools::ContentServer> Examples::content_;
std::unique_ptr<nalo::testsupport::NginxServer> Examples::nginx_;

TEST_F(Examples, StreamingGetsItsEchoBackIntact)
{
    // The third argument is the CA file that lets the example accept the media server's
    // certificate. The UntrustedServer case leaves it out and expects the connection to fail.
    const ToolRun run = runTool(kStreamingExample, {"127.0.0.1", mediaPort(), media_->caFile()});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_NE(run.err.find("streaming-example: connected to 127.0.0.1:" + mediaPort()), std::string::npos)
        << describe(run);
    // The byte counts here and for imu_ are the example's own amounts, so a change to what it
    // sends has to be made here too.
    EXPECT_NE(run.err.find("vid_ 300000 of 300000 bytes back"), std::string::npos) << describe(run);
    EXPECT_NE(run.err.find("imu_ 640 of 640"), std::string::npos) << describe(run);
    EXPECT_NE(run.err.find("streaming-example: ok"), std::string::npos) << describe(run);
}

struct UnreachableCase {
    const char* name;
    bool closedPort;  // nothing listens, rather than the media server
    bool trustServer; // pass the media server's CA
    const char* reason;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// UnreachableCase.
void PrintTo(const UnreachableCase& c, std::ostream* out)
{
    *out << c.name;
}

// Examples already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class StreamingFailure : public Examples, public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(StreamingFailure, SaysWhyAndExitsOne)
{
    const UnreachableCase& c = GetParam();
    // The port is kept in args and reused in the expected message below, since a second call for
    // an unused port could give a different number. SOCK_DGRAM is asked for because QUIC runs over
    // UDP.
    std::vector<std::string> args = {
        "127.0.0.1",
        c.closedPort ? std::to_string(nalo::testsupport::unusedLoopbackPort(SOCK_DGRAM)) : mediaPort()};
    if (c.trustServer) args.push_back(media_->caFile());
    const ToolRun run = runTool(kStreamingExample, args);
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    EXPECT_NE(run.err.find(std::string("streaming-example: no connection to 127.0.0.1:") + args[1] + ": " +
                           c.reason),
              std::string::npos)
        << describe(run);
}

// NothingListens still passes the CA, so a missing trust anchor cannot be what makes that case
// fail.
INSTANTIATE_TEST_SUITE_P(Cases, StreamingFailure,
                         ::testing::Values(UnreachableCase{"NothingListens", true, true,
                                                           "connection refused"},
                                           UnreachableCase{"UntrustedServer", false, false,
                                                           "certificate not trusted: unknown issuer"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Examples, ContentListGetAndPostAllAnswer)
{
    const ToolRun run = runTool(kContentHttpExample, {"127.0.0.1", std::to_string(content_->port()),
                                                      std::to_string(nginx_->port()), "/page.txt", "/echo"});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    // Checking the length along with the text catches a body that was cut short or miscounted.
    EXPECT_NE(run.out.find("content list (" + std::to_string(content_->contentList().size()) + " bytes):\n" +
                           content_->contentList()),
              std::string::npos)
        << describe(run);
    EXPECT_NE(run.out.find("GET (" + std::to_string(kPage.size()) + " bytes):\n" + kPage), std::string::npos)
        << describe(run);
    EXPECT_NE(run.out.find("POST (" + std::to_string(kPostedBody.size()) + " bytes):\n" + kPostedBody),
              std::string::npos)
        << describe(run);
}

TEST_F(Examples, ContentHttpSaysWhichCallFailed)
{
    // Both calls run over TCP, hence SOCK_STREAM. The one closed port stands in first for the
    // content server, then for nginx, while the other server stays reachable, so the message must
    // name the right call.
    const std::string closed = std::to_string(nalo::testsupport::unusedLoopbackPort(SOCK_STREAM));
    ToolRun run = runTool(kContentHttpExample, {"127.0.0.1", closed, std::to_string(nginx_->port())});
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    EXPECT_NE(run.err.find("no content list from 127.0.0.1:" + closed), std::string::npos) << describe(run);

    // No paths are passed, so the URL expected below ends in the example's default, "/".
    run = runTool(kContentHttpExample, {"127.0.0.1", std::to_string(content_->port()), closed});
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    EXPECT_NE(run.err.find("GET http://127.0.0.1:" + closed + "/ answered nothing"), std::string::npos)
        << describe(run);
}

} // namespace
