// The sample content server answers the library's own content-list exchange
// on loopback, and drops malformed requests without hurting later ones.
#include "contentServer.h"

#include "quicclient/connection/tcp/requestCreator.h"
#include "quicclient/connection/tcp/tcpConnector.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using nalo::tools::ContentServer;
using nalo::tools::ContentServerOptions;

constexpr std::chrono::milliseconds kTestIoTimeout{3000};

// Sends the library's own content-list request and returns the answer unparsed. A failed exchange
// gives a marker text that cannot be mistaken for an answer beginning with rscl.
std::string fetchRaw(uint16_t port)
{
    quicclient::client::TcpConnector connector("127.0.0.1", port, kTestIoTimeout);
    quicclient::client::RequestCreator creator;
    std::string response;
    if (!connector.request(creator.getRequestContentInfoList(), response)) return "<failed>";
    return response;
}

// Reads four bytes, lowest first: 08 00 00 00 gives 8. The inner cast to uint8_t keeps a byte such
// as ff from sign-extending to ffffffff and flooding the upper bits. The caller must make sure
// that at + 3 lies inside the string.
uint32_t le32(const std::string& s, size_t at)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

// Sends raw bytes on a fresh connection and returns what came back before close.
std::string rawExchange(uint16_t port, const std::string& bytes)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Three seconds for each recv. A timeout returns -1 and ends the read loop below just as a
    // closed connection does, so a silent server cannot hang the test.
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR); // the server sees the end at once instead of waiting
        char buf[256];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
}

TEST(ContentServer, AnswersContentListRequestOfTheLibrary)
{
    ContentServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ASSERT_NE(server.port(), 0);

    const std::string answer = fetchRaw(server.port());
    const std::string& list = nalo::tools::sampleContentList();
    // A 12-byte header, a 4-byte string length, then the text: a list of 100 bytes would make an
    // answer of 116 with a body size of 104. This is an ASSERT because the reads below need those
    // bytes to exist.
    ASSERT_EQ(answer.size(), 12 + 4 + list.size());
    EXPECT_EQ(answer.substr(0, 4), "rscl");
    EXPECT_EQ(le32(answer, 4), 4 + list.size()); // body size
    EXPECT_EQ(le32(answer, 8), 0u);              // service id of the request
    EXPECT_EQ(le32(answer, 12), list.size());    // string element length
    EXPECT_EQ(answer.substr(16), list);
    server.stop(); // joins the handler, so its count is final
    EXPECT_EQ(server.answeredCount(), 1u);
}

TEST(ContentServer, ServesListFromFileWithZeroBytes)
{
    const std::string path = ::testing::TempDir() + "content_list_" + std::to_string(::getpid()) + ".txt";
    // Five letters, a zero, four letters and a newline make 11. Without the explicit length the
    // string would end at the zero.
    const std::string text("alpha\0beta\n", 11);
    {
        // The temporary stream is flushed and closed at the end of this statement, before the
        // server is started.
        std::ofstream(path, std::ios::binary) << text;
    }
    ContentServerOptions options;
    options.contentListFile = path;
    ContentServer server(options);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    const std::string answer = fetchRaw(server.port());
    // Removed after the fetch, so the file is there whether the server reads it at start or per
    // request, and before the asserts below that could leave the test early.
    std::remove(path.c_str());
    ASSERT_EQ(answer.size(), 16 + text.size());
    EXPECT_EQ(answer.substr(16), text);
}

TEST(ContentServer, MissingListFileFailsToStart)
{
    ContentServerOptions options;
    options.contentListFile = "/nonexistent/content-list.txt";
    ContentServer server(options);
    std::string error;
    EXPECT_FALSE(server.start(&error));
    EXPECT_NE(error.find("/nonexistent/content-list.txt"), std::string::npos);
    EXPECT_EQ(server.port(), 0);
}

TEST(ContentServer, BadRequestsAreClosedWithoutAnswerAndServerStaysUp)
{
    ContentServer server;
    ASSERT_TRUE(server.start());
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Lengths are explicit because the requests contain zeros. The header is a 4-byte tag, the
    // body size and the service id, 12 bytes in all. The huge body declares 7fffffff hex, or
    // 2147483647 bytes, and sends none; the last case declares 8 and sends 3 before the
    // half-close.
    const std::vector<Case> cases = {
        {"unknown tag", std::string("xxxx\0\0\0\0\0\0\0\0", 12)},
        {"other request", std::string("rqsl\0\0\0\0\0\0\0\0", 12)},
        {"huge declared body", std::string("rqcl\xff\xff\xff\x7f\0\0\0\0", 12)},
        {"short header", std::string("rqc", 3)},
        {"body cut short", std::string("rqcl\x08\0\0\0\0\0\0\0abc", 15)},
    };
    for (const Case& c : cases) EXPECT_EQ(rawExchange(server.port(), c.bytes), "") << c.name;
    EXPECT_EQ(server.answeredCount(), 0u);
    EXPECT_EQ(fetchRaw(server.port()).substr(0, 4), "rscl"); // still serving
}

TEST(ContentServer, RequestBodyIsReadAndServiceIdEchoed)
{
    ContentServer server;
    ASSERT_TRUE(server.start());
    // Body size 2, service id 7, body xy: 12 + 2 = 14 bytes. The 7 must come back at offset 8 of
    // the answer.
    const std::string answer = rawExchange(server.port(), std::string("rqcl\x02\0\0\0\x07\0\0\0xy", 14));
    ASSERT_GE(answer.size(), 16u);
    EXPECT_EQ(answer.substr(0, 4), "rscl");
    EXPECT_EQ(le32(answer, 8), 7u);
}

TEST(ContentServer, StopIsPromptWithSilentClientAndFreesPort)
{
    ContentServer server;
    ASSERT_TRUE(server.start());
    // Kept because port() is 0 after stop(), and the last fetch needs the old number.
    const uint16_t port = server.port();
    // A client that connects and says nothing must not hold up stop().
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const auto begin = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    ::close(fd);
    EXPECT_EQ(server.port(), 0);
    EXPECT_EQ(fetchRaw(port), "<failed>");
    server.stop(); // idempotent
}

} // namespace
