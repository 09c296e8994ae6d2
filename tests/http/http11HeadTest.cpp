// Request heads for GET and POST, content-type words, and the check that keeps
// caller text from ending a head line.

#include <gtest/gtest.h>

#include <string>

#include "quicclient/connection/tcp/detail/http11Head.h"
#include "quicclient/connection/tcp/http11.h"
#include "quicclient/utils/helpers.h"

namespace {

using quicclient::client::HTTP_CONTENT_TYPE;
using quicclient::client::detail::breaksRequestHead;
using quicclient::client::detail::composeRequestHead;
using quicclient::client::detail::contentTypeFromWord;

// A row pairs the five arguments of composeRequestHead with the exact head they must give, so one
// parameterised test covers GET and POST byte for byte. The plain tests after the table check that
// a POST body stays out of the head, how a content-type word becomes the enum value, and which
// bytes breaksRequestHead reports.
struct HeadCase {
    // Becomes the last part of the test name. GoogleTest accepts letters, digits and underscores
    // there and needs each name in a suite to be unique.
    const char* name;
    std::string host;
    std::string uri;
    // For a GET this text is appended to the target. For a POST it is the body, and just its
    // length shows up in the head.
    std::string query;
    bool isGet;
    HTTP_CONTENT_TYPE type;
    std::string expected;
};

// Being a std::string, this lets the rows join string literals with +, which two bare literals
// cannot do.
const std::string POST_TAIL = "Accept-Encoding: gzip, deflate, br\r\n";

class RequestHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadTest, ComposesExactHead)
{
    const HeadCase& c = GetParam();
    // Whole-string equality also pins field order and line ends, so adding or moving a field in
    // composeRequestHead means updating the rows.
    EXPECT_EQ(composeRequestHead(c.host, c.uri, c.query, c.isGet, c.type), c.expected);
}

// GET appends the query untouched: "/p" with "q=1" gives "/pq=1", so the caller supplies the
// question mark. The JSON type in that row adds no Content-Type line. In POST rows, NONE is sent
// as XML, and Content-Length counts bytes: "a\0b\xc3\xa9" is four characters but five bytes. The
// explicit 5 keeps the string from ending at its zero byte.
INSTANTIATE_TEST_SUITE_P(
    Heads, RequestHeadTest,
    ::testing::Values(HeadCase{"GetWithQuery", "H", "/p", "?q=1", true, HTTP_CONTENT_TYPE::NONE,
                               "GET /p?q=1 HTTP/1.1\r\nHost: H\r\n\r\n"},
                      HeadCase{"GetEmptyQuery", "H", "/p", "", true, HTTP_CONTENT_TYPE::NONE,
                               "GET /p HTTP/1.1\r\nHost: H\r\n\r\n"},
                      HeadCase{"GetQueryGluedWithoutQuestionMark", "H", "/p", "q=1", true,
                               HTTP_CONTENT_TYPE::JSON, "GET /pq=1 HTTP/1.1\r\nHost: H\r\n\r\n"},
                      HeadCase{"PostJson", "H", "/p", "a=1&b=2", false, HTTP_CONTENT_TYPE::JSON,
                               "POST /p HTTP/1.1\r\nContent-Type: Application/json\r\nHost: H\r\n" +
                                   POST_TAIL + "Content-Length: 7\r\n\r\n"},
                      HeadCase{"PostXml", "H", "/p", "<a/>", false, HTTP_CONTENT_TYPE::XML,
                               "POST /p HTTP/1.1\r\nContent-Type: Application/xml\r\nHost: H\r\n" +
                                   POST_TAIL + "Content-Length: 4\r\n\r\n"},
                      HeadCase{"PostNoneDeclaresXml", "H", "/p", "x", false, HTTP_CONTENT_TYPE::NONE,
                               "POST /p HTTP/1.1\r\nContent-Type: Application/xml\r\nHost: H\r\n" +
                                   POST_TAIL + "Content-Length: 1\r\n\r\n"},
                      HeadCase{"PostText", "example.org", "/up", "hello", false, HTTP_CONTENT_TYPE::TEXT,
                               "POST /up HTTP/1.1\r\nContent-Type: text/plain\r\nHost: example.org\r\n" +
                                   POST_TAIL + "Content-Length: 5\r\n\r\n"},
                      HeadCase{"PostEmptyBody", "H", "/p", "", false, HTTP_CONTENT_TYPE::JSON,
                               "POST /p HTTP/1.1\r\nContent-Type: Application/json\r\nHost: H\r\n" +
                                   POST_TAIL + "Content-Length: 0\r\n\r\n"},
                      HeadCase{"PostLengthCountsBytesNotCharacters", "H", "/p",
                               std::string("a\0b\xc3\xa9", 5), false, HTTP_CONTENT_TYPE::TEXT,
                               "POST /p HTTP/1.1\r\nContent-Type: text/plain\r\nHost: H\r\n" + POST_TAIL +
                                   "Content-Length: 5\r\n\r\n"}),
    [](const ::testing::TestParamInfo<HeadCase>& info) { return std::string(info.param.name); });

TEST(RequestHeadTest, PostHeadDoesNotCarryTheBody)
{
    const std::string head = composeRequestHead("H", "/p", "secret-body", false, HTTP_CONTENT_TYPE::JSON);
    EXPECT_EQ(head.find("secret-body"), std::string::npos);
    // The head closes with the blank line, so a sender can append the body directly, as rawPost
    // does in the nginx tests.
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

// The whole word must match: letter case is ignored, but spaces are not trimmed, and a full media
// type such as "text/plain" gives NONE.
TEST(ContentTypeWordTest, MapsWordsInAnyLetterCase)
{
    quicclient::quic::quicutils::Helpers helper;
    const struct {
        const char* word;
        HTTP_CONTENT_TYPE expected;
    } cases[] = {
        {"xml", HTTP_CONTENT_TYPE::XML},
        {"XML", HTTP_CONTENT_TYPE::XML},
        {"json", HTTP_CONTENT_TYPE::JSON},
        {"JSON", HTTP_CONTENT_TYPE::JSON},
        {"Json", HTTP_CONTENT_TYPE::JSON},
        {"text", HTTP_CONTENT_TYPE::TEXT},
        {"TeXt", HTTP_CONTENT_TYPE::TEXT},
        {"none", HTTP_CONTENT_TYPE::NONE},
        {"", HTTP_CONTENT_TYPE::NONE},
        {"text/plain", HTTP_CONTENT_TYPE::NONE},
        {"json ", HTTP_CONTENT_TYPE::NONE},
        {" json", HTTP_CONTENT_TYPE::NONE},
        {"application/json", HTTP_CONTENT_TYPE::NONE},
    };
    for (const auto& c : cases) {
        // Quotes around the word make an empty or space-padded one visible in a failure message.
        EXPECT_EQ(contentTypeFromWord(helper, c.word), c.expected) << "word '" << c.word << "'";
    }
}

TEST(UnsafeHeadInputTest, LineBreakingBytesAreDetected)
{
    const struct {
        // A std::string with an explicit length can carry the embedded zero byte of the last row,
        // which a const char* would cut off at "a".
        std::string text;
        bool breaks;
    } cases[] = {
        {"example.org", false},
        {"/path?q=a b&c=%0D%0A", false}, // escaped forms are harmless text
        {"", false},
        {"host\r\nX-Injected: 1", true},
        {"/p\n", true},
        {"\rx", true},
        {std::string("a\0b", 3), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(breaksRequestHead(c.text), c.breaks) << "text of " << c.text.size() << " bytes";
    }
}

} // namespace
