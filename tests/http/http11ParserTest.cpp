// Parsing of complete response texts into Http11Response, including texts a
// broken server can produce: no blank line, unusable or huge content lengths.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "quicclient/connection/tcp/detail/http11Parser.h"
#include "quicclient/utils/helpers.h"

namespace {

using quicclient::client::Http11Response;
using quicclient::client::detail::HttpHeaderMap;
using quicclient::client::detail::parseHttpHeaderFields;
using quicclient::client::detail::parseHttpResponse;

// Rows add fields, a blank line and a body to this status line, and parseHttpResponse turns the
// text into the record whose getters are checked. It carries its own line end, so the next text
// starts a field line.
const std::string STATUS = "HTTP/1.1 200 OK\r\n";

struct ParseCase {
    const char* name;
    // The input text. The members after it are what the getters of the parsed response must
    // return.
    std::string raw;
    std::string body;
    // The getter reports 16 bits, but the body is cut by the full number. With 70000 declared and
    // 70010 bytes present, 70000 bytes are kept and 0 is reported, while 65535 still fits and is
    // reported as it is.
    std::uint16_t contentLength;
    std::string server;
    std::string contentType;
    std::string date;
};

// GoogleTest prints parameters through this operator, which it finds because it sits in the same
// namespace as ParseCase. Without it a failure would dump the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const ParseCase& c)
{
    return os << c.name;
}

class ResponseParseTest : public ::testing::TestWithParam<ParseCase> {
protected:
    quicclient::quic::quicutils::Helpers helper_;
};

TEST_P(ResponseParseTest, FillsRecord)
{
    const ParseCase& c = GetParam();
    Http11Response res;
    // The record is declared outside the macro so the checks below can read it. Lengths such as
    // "abc" or 99999999999 would make std::stoi throw, and parsing must absorb that.
    ASSERT_NO_THROW(res = parseHttpResponse(helper_, c.raw));
    EXPECT_EQ(res.getResponseBody(), c.body);
    EXPECT_EQ(res.getContentLength(), c.contentLength);
    EXPECT_EQ(res.getServer(), c.server);
    EXPECT_EQ(res.getContentType(), c.contentType);
    EXPECT_EQ(res.getDate(), c.date);
}

std::string bytes(std::size_t n, char fill)
{
    return std::string(n, fill);
}

// A field counts only with ": " after its name: "Content-Length:5" is ignored, a second space
// stays in the value, and a value that itself holds ": " drops the line. The first of repeated
// fields wins. A length without digits or beyond 32 bits reports 0 and leaves the whole rest as
// body, whereas -1 reports 0 and gives an empty body. Leading spaces, a plus sign and trailing
// letters are tolerated, so "  42abc" means 42. Without a blank line the fields are still read and
// the body is empty.
INSTANTIATE_TEST_SUITE_P(
    Responses, ResponseParseTest,
    ::testing::Values(
        ParseCase{"CutToDeclaredLength", STATUS + "Content-Length: 5\r\nServer: x\r\n\r\nhello world",
                  "hello", 5, "x", "", ""},
        ParseCase{"AllFourFields",
                  STATUS +
                      "Date: Tue, 15 Dec 2026 10:00:00 GMT\r\nServer: nginx\r\nContent-Type: text/plain\r\n"
                      "Content-Length: 2\r\n\r\nok",
                  "ok", 2, "nginx", "text/plain", "Tue, 15 Dec 2026 10:00:00 GMT"},
        ParseCase{"NamesInAnyCase", STATUS + "CONTENT-LENGTH: 3\r\nsErVeR: s\r\n\r\nabcdef", "abc", 3, "s",
                  "", ""},
        ParseCase{"RepeatedFieldKeepsFirst", STATUS + "Server: first\r\nServer: second\r\n\r\n", "", 0,
                  "first", "", ""},
        ParseCase{"NoSpaceAfterColonIsIgnored", STATUS + "Content-Length:5\r\n\r\nhello world", "hello world",
                  0, "", "", ""},
        ParseCase{"SecondSpaceStaysInValue", STATUS + "Server:  padded\r\n\r\n", "", 0, " padded", "", ""},
        ParseCase{"ValueWithColonSpaceIsSkipped", STATUS + "Server: a: b\r\n\r\n", "", 0, "", "", ""},
        ParseCase{"DeclaredZeroGivesEmptyBody", STATUS + "Content-Length: 0\r\n\r\nignored", "", 0, "", "",
                  ""},
        ParseCase{"DeclaredMoreThanAvailable", STATUS + "Content-Length: 100\r\n\r\nabcd", "abcd", 100, "",
                  "", ""},
        ParseCase{"BodyKeepsBlankLinesInside", STATUS + "Content-Length: 12\r\n\r\nab\r\n\r\ncdefgh!!",
                  "ab\r\n\r\ncdefgh", 12, "", "", ""},
        ParseCase{"NoContentLengthTakesWholeRest", STATUS + "Server: s\r\n\r\npart1\r\n\r\npart2",
                  "part1\r\n\r\npart2", 0, "s", "", ""},
        ParseCase{"EmptyText", "", "", 0, "", "", ""},
        ParseCase{"NoBlankLineGivesFieldsWithoutBody", STATUS + "Server: s\r\nContent-Length: 5", "", 5, "s",
                  "", ""},
        ParseCase{"OnlyStatusLine", "HTTP/1.1 204 No Content", "", 0, "", "", ""},
        ParseCase{"ContentLengthWithoutDigits", STATUS + "Content-Length: abc\r\nServer: s\r\n\r\nwhole body",
                  "whole body", 0, "s", "", ""},
        ParseCase{"ContentLengthBeyond32Bits", STATUS + "Content-Length: 99999999999\r\n\r\nshort", "short",
                  0, "", "", ""},
        ParseCase{"ContentLengthLikeStoi", STATUS + "Content-Length:  42abc\r\n\r\n" + bytes(50, 'z'),
                  bytes(42, 'z'), 42, "", "", ""},
        ParseCase{"ContentLengthWithPlus", STATUS + "Content-Length: +3\r\n\r\nabcdef", "abc", 3, "", "", ""},
        ParseCase{"NegativeContentLength", STATUS + "Content-Length: -1\r\n\r\nabc", "", 0, "", "", ""},
        ParseCase{"Largest16BitLength", STATUS + "Content-Length: 65535\r\n\r\n" + bytes(65536, 'b'),
                  bytes(65535, 'b'), 65535, "", "", ""},
        ParseCase{"LengthAbove16BitsStillCuts", STATUS + "Content-Length: 70000\r\n\r\n" + bytes(70010, 'a'),
                  bytes(70000, 'a'), 0, "", "", ""},
        ParseCase{"ZeroBytesInBody", STATUS + "Content-Length: 3\r\n\r\n" + std::string("\0a\0b", 4),
                  std::string("\0a\0", 3), 3, "", "", ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(HeaderFieldsTest, StatusLineAndMalformedLinesAreSkipped)
{
    quicclient::quic::quicutils::Helpers helper;
    HttpHeaderMap map;
    // The status line and "broken" hold no ": ", and "X-B:2" lacks the space, so none of them
    // yields an entry. "x-a: again" meets an existing key and changes nothing.
    parseHttpHeaderFields(helper, "HTTP/1.1 200 OK\r\nX-A: 1\r\nbroken\r\nX-B:2\r\nx-a: again\r\nX-C: ", map);
    // Keys are stored in lower case. X-C stays in the map with an empty value, since its separator
    // is complete.
    const HttpHeaderMap expected = {{"x-a", "1"}, {"x-c", ""}};
    EXPECT_EQ(map, expected);
}

} // namespace
