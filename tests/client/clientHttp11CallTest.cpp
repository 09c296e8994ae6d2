// NaloQuicClient::requestHttp11, the binary-safe HTTP call, against a real
// nginx: a 5 MB binary body byte for byte with its status and fields, a 404
// told apart from a 200, a binary POST echoed whole, and a failure's reason;
// none of it needs initialize().

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "quicclient/client/NaloQuicClient.h"
#include "testSupport.h"
#include "tests/support/fakequic/fakeMsQuic.h"
#include "tests/support/loopbackServer.h"
#include "tests/support/nginxServer.h"

namespace clienttest {
namespace {

using quicclient::client::Http11Method;
using quicclient::client::Http11Reply;
using quicclient::client::Http11Request;
using quicclient::client::HttpOutcome;

// Sends requests from a client to one nginx server that the whole suite shares. The suite's set-up
// makes the random blob and the server; each test takes a request from to(), changes what it needs
// and examines the reply. complete() is checked before the status and the body, because it speaks
// of the transfer alone: a 404 is complete, while a refused connection is told by outcome and
// reason.
constexpr std::size_t BLOB_BYTES = 5u * 1024u * 1024u;

// Every byte value, in no pattern a content coding could shrink.
std::string binaryBlob(std::size_t bytes)
{
    // The seed is fixed, so each run sends the same bytes and a failure can be repeated.
    std::mt19937 random(20260102);
    std::string blob(bytes, '\0');
    for (char& c : blob) c = static_cast<char>(random());
    return blob;
}

class ClientHttp11CallTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A failed assertion leaves this function at once with both pointers still null, which the
        // deletes in TearDownTestSuite accept.
        ASSERT_EQ(::access(nalo::testsupport::NGINX_BINARY, X_OK), 0) << "nginx-light is not installed";
        blob_ = new std::string(binaryBlob(BLOB_BYTES));
        server_ = new nalo::testsupport::NginxServer({{"blob.bin", *blob_}, {"hello.txt", "hello\n"}});
    }
    static void TearDownTestSuite()
    {
        // Reverse order of creation: the server goes before the blob it was given.
        delete server_;
        delete blob_;
    }
    void TearDown() override
    {
        StdoutCapture out;
        client.reset();
    }

    Http11Request to(const std::string& path) const
    {
        // Method, body and content type keep their defaults here; the POST test sets them itself.
        Http11Request request;
        request.host = "127.0.0.1";
        request.port = server_->port();
        request.path = path;
        return request;
    }

    // Static, so that the 5242880 bytes and the server are made once and not for each test.
    static std::string* blob_;
    static nalo::testsupport::NginxServer* server_;
    FakeMsQuic fake;
    LogCapture logs;
    // Never initialized: the call needs no QUIC runtime.
    std::unique_ptr<quicclient::client::NaloQuicClient> client =
        std::make_unique<quicclient::client::NaloQuicClient>("", "", false, 0, fake.loader());
};

std::string* ClientHttp11CallTest::blob_ = nullptr;
nalo::testsupport::NginxServer* ClientHttp11CallTest::server_ = nullptr;

TEST_F(ClientHttp11CallTest, BinaryBodyComesBackByteForByteWithItsStatus)
{
    const Http11Reply reply = client->requestHttp11(to("/blob.bin"));
    ASSERT_TRUE(reply.complete()) << reply.reason;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), BLOB_BYTES);
    // Compared inside EXPECT_TRUE so that a mismatch prints this short message and not megabytes
    // of binary data.
    EXPECT_TRUE(reply.body == *blob_) << "the body differs from the file";
    ASSERT_NE(reply.field("content-length"), nullptr);
    // Asked for in lower case above and in mixed case here: the field lookup ignores case. The
    // assertion above guards this dereference.
    EXPECT_EQ(*reply.field("Content-Length"), std::to_string(BLOB_BYTES));
    ASSERT_NE(reply.field("server"), nullptr);
    // Only the start is compared, because nginx may put its version after the name.
    EXPECT_EQ(reply.field("server")->rfind("nginx", 0), 0u);
}

TEST_F(ClientHttp11CallTest, MissingFileIsA404NotABody)
{
    const Http11Reply reply = client->requestHttp11(to("/missing"));
    ASSERT_TRUE(reply.complete()) << reply.reason;
    EXPECT_EQ(reply.status, 404);
    EXPECT_NE(reply.body.find("404 Not Found"), std::string::npos);
    EXPECT_EQ(reply.head.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply.head;
}

TEST_F(ClientHttp11CallTest, BinaryPostIsEchoedWhole)
{
    Http11Request post = to("/echo");
    post.method = Http11Method::Post;
    // The first 524288 bytes of the blob, so the upload holds zero bytes and would be cut short by
    // any step that treats it as C text.
    post.body = blob_->substr(0, 512 * 1024);
    post.contentType = "xml";
    const Http11Reply reply = client->requestHttp11(post);
    ASSERT_TRUE(reply.complete()) << reply.reason;
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body == post.body) << "the echo holds " << reply.body.size() << " bytes, not the body";
}

TEST_F(ClientHttp11CallTest, FailureSaysWhy)
{
    nalo::testsupport::RefusingPort refusing;
    Http11Request request = to("/");
    // Replaces the nginx port with one that refuses, so the call fails before any HTTP is
    // exchanged.
    request.port = refusing.port();
    const Http11Reply reply = client->requestHttp11(request);
    EXPECT_EQ(reply.outcome, HttpOutcome::ConnectFailed);
    // A prefix check: the reason must name the address, the port and the system's error, and may
    // go on after them.
    EXPECT_EQ(reply.reason.rfind("no address of 127.0.0.1:" + std::to_string(refusing.port()) +
                                     " accepted a connection (Connection refused)",
                                 0),
              0u)
        << reply.reason;
}

} // namespace
} // namespace clienttest
