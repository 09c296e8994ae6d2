// The one parse of a received response head that framing and decoding read:
// status, fields in order, names in any letter case, comma lists, and the
// lines that are no field.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quicclient/connection/tcp/detail/httpHead.h"

namespace {

using quicclient::client::detail::headForDecodedBody;
using quicclient::client::detail::HttpHead;

// Checks the parse on literal heads: HttpHead is built from a text and asked for its status,
// fields, values and list elements, while headForDecodedBody gets a head and a body length. No
// socket or shared state is involved, so each test stands alone.
TEST(HttpHeadTest, StatusOfTheFirstLine)
{
    // The status must be exactly three digits on the first line: "2000" gives -1 rather than 200,
    // and a status line in second place is not searched for.
    const struct {
        const char* text;
        int status;
    } cases[] = {
        {"HTTP/1.1 200 OK", 200},
        {"HTTP/1.0 404 Not Found\r\nServer: x", 404},
        {"HTTP/1.1 204", 204},
        {"HTTP/2 200 OK", -1},
        {"HTTP/1.1 20x OK", -1},
        {"HTTP/1.1 2000 OK", -1},
        {"Server: x\r\nHTTP/1.1 200 OK", -1},
        {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(HttpHead(c.text).status(), c.status) << c.text;
}

TEST(HttpHeadTest, FieldsInOrderFoundInAnyLetterCase)
{
    const HttpHead head(
        "HTTP/1.1 200 OK\r\nServer: a\r\nX-Multi:  one, Two \r\nSERVER: b\nx-multi: ,three,\r\n"
        "Bad Name: skipped\r\n folded continuation\r\nnocolon\r\n: empty name\r\nEmpty:");
    EXPECT_EQ(head.statusLine(), "HTTP/1.1 200 OK");
    ASSERT_EQ(head.fields().size(), 5u);
    EXPECT_EQ(head.fields()[1].name, "X-Multi");
    EXPECT_EQ(head.fields()[1].value, "one, Two");
    EXPECT_EQ(head.values("server"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(head.values("Server"), head.values("sErVeR"));
    // Both X-Multi lines join into one list, lower-cased and without empty elements.
    EXPECT_EQ(head.listElements("X-MULTI"), (std::vector<std::string>{"one", "two", "three"}));
    // A field without a value still yields one empty string, whereas an absent field yields no
    // values at all.
    EXPECT_EQ(head.values("empty"), (std::vector<std::string_view>{""}));
    EXPECT_TRUE(head.listElements("empty").empty());
    EXPECT_TRUE(head.values("bad name").empty());
    EXPECT_TRUE(head.values("absent").empty());
}

TEST(HttpHeadTest, DecodedBodyHeadReplacesFramingAndCodingFields)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nServer: s\r\ntransfer-encoding: "
                             "chunked\r\nCONTENT-LENGTH: 9\r\nX-Kept : odd line";
    // The new length goes last, after the fields that were kept in their order and spelling.
    EXPECT_EQ(headForDecodedBody(head, 42),
              "HTTP/1.1 200 OK\r\nServer: s\r\nX-Kept : odd line\r\nContent-Length: 42\r\n\r\n");
}

} // namespace
