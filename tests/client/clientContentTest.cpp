// NaloQuicClient content-service and HTTP calls against scripted loopback peers.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quicclient/client/NaloQuicClient.h"
#include "testSupport.h"
#include "tests/support/fakequic/fakeMsQuic.h"
#include "tests/support/loopbackHttpServer.h"
#include "tests/support/loopbackServer.h"

namespace clienttest {
namespace {

using nalo::testsupport::LoopbackServer;

// A content server that reads the 12-byte request and answers with `answer`.
std::unique_ptr<LoopbackServer> answering(std::string answer, std::string* request = nullptr)
{
    // The handler runs on its own after this function has returned, so it holds a copy of the
    // answer. The string behind request must outlive the server and be read only after join().
    return std::make_unique<LoopbackServer>([answer, request](int fd) {
        // The request is taken off the socket before the answer goes out: closing with unread
        // input can reset a TCP connection and lose the answer.
        std::string got = nalo::testsupport::readExactly(fd, 12);
        if (request) {
            *request = got;
        }
        nalo::testsupport::sendRaw(fd, answer);
    });
}

std::string lengthPrefixed(const std::string& text)
{
    // Four prefix bytes go in front of the text, so a list of 10 bytes makes a body of 14.
    std::string out(4, '\0');
    out[0] = static_cast<char>(0x7F); // any number: the prefix is not interpreted
    return out + text;
}

// Gives each test an initialized client whose msquic table is the fake, while the content and HTTP
// calls use real loopback sockets.
class ClientContentTest : public testing::Test {
protected:
    void SetUp() override
    {
        client = std::make_unique<quicclient::client::NaloQuicClient>("", "", false, 0, fake.loader());
        ASSERT_TRUE(client->initialize());
    }
    void TearDown() override
    {
        StdoutCapture out;
        client.reset();
    }
    // Declared before the client, so that it is destroyed after it: the client uses the table this
    // object supplies.
    FakeMsQuic fake;
    LogCapture logs; // keeps the library's lines off the test output
    std::unique_ptr<quicclient::client::NaloQuicClient> client;
};

TEST_F(ClientContentTest, ContentListIsTheBodyWithoutItsLengthPrefix)
{
    const std::string list("0123456789", 10);
    const std::string body = lengthPrefixed(list);
    std::string request;
    auto server = answering(nalo::testsupport::packetHeader("rscl", body.size(), 0) + body, &request);
    StdoutCapture out;
    EXPECT_EQ(std::string(client->getContentInfos("127.0.0.1", server->port())), list);
    // Waits for the handler to finish, because it fills request from the server's side.
    server->join();
    // Asking for the list takes a bare header: its tag, both numbers zero and no body.
    EXPECT_EQ(request, nalo::testsupport::packetHeader("rqcl", 0, 0));
}

TEST_F(ClientContentTest, BothFormsKeepZeroBytesAndTheCopyIsTheCallers)
{
    // The explicit length keeps the zero byte; without it the string would end after "ab".
    const std::string list("ab\0cd", 5);
    const std::string body = lengthPrefixed(list);
    auto server = std::make_unique<LoopbackServer>(
        [&](int fd) {
            // The handler refers to body, which is declared before the server and stays alive past
            // the join at the end.
            nalo::testsupport::readExactly(fd, 12);
            nalo::testsupport::sendRaw(fd, nalo::testsupport::packetHeader("rscl", body.size(), 0) + body);
        },
        2);
    StdoutCapture out;
    const char* text = client->getContentInfos("127.0.0.1", server->port());
    EXPECT_EQ(std::string(text), "ab"); // a terminator-reading caller stops at the zero

    char* data = nullptr;
    const char* copy = client->getContentInfos("127.0.0.1", server->port(), &data);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(copy, data);
    // Five bytes of list plus the terminator added to the copy make six.
    EXPECT_EQ(std::string(data, 6), std::string("ab\0cd\0", 6));
    // The copy belongs to the caller and is an array, so it is released with delete[].
    delete[] data;
    server->join();
}

TEST_F(ClientContentTest, FailedOrMalformedAnswersGiveTheEmptyText)
{
    struct Case {
        const char* what;
        std::string answer;
    };
    // A body of 2 bytes cannot hold the 4-byte prefix and fails, while one of exactly 4 is a valid
    // empty list. Both give the empty text, so only the out parameter tells them apart.
    const Case cases[] = {
        {"unknown tag", nalo::testsupport::packetHeader("zzzz", 8, 0) + lengthPrefixed("list")},
        {"body shorter than its prefix", nalo::testsupport::packetHeader("rscl", 2, 0) + "ab"},
        {"exactly the prefix", nalo::testsupport::packetHeader("rscl", 4, 0) + std::string(4, '\0')},
        {"closed without answer", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = answering(c.answer);
        char* data = reinterpret_cast<char*>(0x1); // must stay untouched on failure
        StdoutCapture out;
        EXPECT_STREQ(client->getContentInfos("127.0.0.1", server->port()), "");
        server->join();
        // The form with the out parameter asks over a connection of its own, so it gets a fresh
        // server with the same answer.
        auto again = answering(c.answer);
        const char* result = client->getContentInfos("127.0.0.1", again->port(), &data);
        again->join();
        EXPECT_STREQ(result, "");
        if (std::string(c.what) == "exactly the prefix") {
            // A well-formed empty list is a success: the caller gets a copy.
            EXPECT_EQ(result, data);
            delete[] data;
        } else {
            // On failure the pointer keeps its old value, so there is nothing to delete.
            EXPECT_EQ(data, reinterpret_cast<char*>(0x1));
        }
    }
}

TEST_F(ClientContentTest, UnreachableServerGivesTheEmptyText)
{
    nalo::testsupport::RefusingPort refusing;
    char* data = nullptr;
    EXPECT_STREQ(client->getContentInfos("127.0.0.1", refusing.port()), "");
    EXPECT_STREQ(client->getContentInfos("127.0.0.1", refusing.port(), &data), "");
    // The pointer stays null, so a caller who starts with null can tell from it that no list came.
    EXPECT_EQ(data, nullptr);
}

TEST_F(ClientContentTest, HttpGetAndPostPassTheirArgumentsThrough)
{
    nalo::testsupport::LoopbackHttpServer server(
        nalo::testsupport::ServerScript{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, false});
    EXPECT_STREQ(client->requestHttp11Get("127.0.0.1", "/list", server.port(), "?a=1"), "ok");
    EXPECT_STREQ(client->requestHttp11Post("127.0.0.1", "/up", server.port(), "{\"k\":1}", "json"), "ok");
    const auto requests = server.requests();
    // Stops the test here if a request is missing, since the lines below index both.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("GET /list", 0), 0u);
    // Looks for the parameter anywhere in the request, which leaves open how it is joined to the
    // path.
    EXPECT_NE(requests[0].find("a=1"), std::string::npos);
    EXPECT_EQ(requests[1].rfind("POST /up", 0), 0u);
    EXPECT_NE(requests[1].find("{\"k\":1}"), std::string::npos);
    // The body does not contain this word, so the match has to come from the content type
    // argument.
    EXPECT_NE(requests[1].find("json"), std::string::npos);
    EXPECT_STREQ(client->requestHttp3("127.0.0.1", "/", server.port()), "TOBEIMPLEMENTED");
}

} // namespace
} // namespace clienttest
