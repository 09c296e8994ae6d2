// The print sink over the real transport: with a sink, every print of a
// client's life (construction to destruction, through connect, channel
// opens and sends) reaches it with its exact text and nothing reaches
// standard output; an empty sink silences them; without one they go to
// standard output as always.
#include "tests/client_e2e/e2eSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace nalo::client_e2e {
namespace {

constexpr int kSendFlagNone = 0;

// Points file descriptor 1 at a file while it lives; text() is what was
// written there.
class CapturedStdout {
public:
    CapturedStdout() : dir_("nalo-stdout"), path_(dir_.file("stdout.txt"))
    {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~CapturedStdout() { restore(); }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    std::string text()
    {
        restore();
        std::ifstream in(path_);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    void restore()
    {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    certgen::TempDirectory dir_;
    std::string path_;
    int saved_ = -1;
};

// A client's whole life: every kind of print it makes on the happy path.
void clientLife(uint16_t port)
{
    auto client = makeClient(Role::Kinect);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->connect("127.0.0.1", port));
    ASSERT_TRUE(client->waitConnected(uint32_t(kConnectTimeout.count()))) << client->lastFailure().reason;
    ASSERT_TRUE(client->openStream("vid_"));
    const std::vector<uint8_t> frame = patternBytes(0, 1024);
    ASSERT_TRUE(client->send(frame.data(), frame.size(), kSendFlagNone, "vid_"));
    ASSERT_TRUE(client->send(frame.data(), frame.size(), kSendFlagNone, "vid_"));
}

// Restores the default for the tests after this one in the same process.
class PrintSinkTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        NaloQuicClient::setPrintSink([](const char* text) { std::fputs(text, stdout); });
    }
};

TEST_F(PrintSinkTest, ReceivesEveryPrintAndStdoutStaysEmpty)
{
    auto server = startMediaServer();
    ASSERT_NE(server, nullptr);
    auto prints = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    NaloQuicClient::setPrintSink([prints, mutex](const char* text) {
        std::lock_guard<std::mutex> lock(*mutex);
        prints->push_back(text);
    });
    std::string written;
    {
        CapturedStdout captured;
        clientLife(server->port());
        if (HasFatalFailure()) return;
        written = captured.text();
    }
    EXPECT_EQ(written, "");

    std::lock_guard<std::mutex> lock(*mutex);
    auto count = [&](const std::string& text) { return std::count(prints->begin(), prints->end(), text); };
    EXPECT_EQ(count("Connecting...\n"), 1);
    EXPECT_EQ(count("Connected to the QUIC server...\n"), 1);
    auto startingWith = [&](const std::string& head) {
        return std::count_if(prints->begin(), prints->end(),
                             [&](const std::string& p) { return p.compare(0, head.size(), head) == 0; });
    };
    EXPECT_EQ(startingWith("streamMap: "), 1);
    EXPECT_EQ(startingWith("Stream status: "), 1);
    EXPECT_EQ(count("Opening a new stream as [vid_]"), 1);
    EXPECT_EQ(count("*"), 2); // one per send
    EXPECT_EQ(count("Destroying NaloQuicClient...\n"), 1);
    EXPECT_EQ(count("NaloQuicClient destroyed\n"), 1);
    ASSERT_FALSE(prints->empty());
    EXPECT_EQ(prints->back(), "NaloQuicClient destroyed\n");
}

TEST_F(PrintSinkTest, AnEmptySinkSilencesThem)
{
    auto server = startMediaServer();
    ASSERT_NE(server, nullptr);
    NaloQuicClient::setPrintSink(nullptr);
    CapturedStdout captured;
    clientLife(server->port());
    if (HasFatalFailure()) return;
    EXPECT_EQ(captured.text(), "");
}

TEST(PrintDefault, PrintsGoToStandardOutput)
{
    auto server = startMediaServer();
    ASSERT_NE(server, nullptr);
    CapturedStdout captured;
    clientLife(server->port());
    if (HasFatalFailure()) return;
    const std::string text = captured.text();
    EXPECT_NE(text.find("Connecting...\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Connected to the QUIC server...\n"), std::string::npos) << text;
    EXPECT_GE(std::count(text.begin(), text.end(), '*'), 2) << text; // one per send
    EXPECT_NE(text.find("Destroying NaloQuicClient...\n"), std::string::npos) << text;
    EXPECT_NE(text.find("NaloQuicClient destroyed\n"), std::string::npos) << text;
}

} // namespace
} // namespace nalo::client_e2e
