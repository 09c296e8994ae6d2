// Little-endian integers, text and byte-buffer conversions.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quicclient/utils/helpers.h"

namespace {

using quicclient::quic::quicutils::Helpers;
using Bytes = std::vector<uint8_t>;

// Takes the bytes by value so that a braced list can be written at the call and moved into the
// shared vector. Each call makes its own vector, so a test can let one buffer be changed without
// touching another.
std::shared_ptr<Bytes> buffer(Bytes bytes)
{
    return std::make_shared<Bytes>(std::move(bytes));
}

TEST(HelpersConversions, Uint32IsLittleEndian)
{
    Helpers helpers;
    EXPECT_EQ(*helpers.convertUint32ToUint8(0x01020304u), (Bytes{0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(*helpers.convertUint32ToUint8(12), (Bytes{0x0C, 0, 0, 0}));
    EXPECT_EQ(*helpers.convertUint32ToUint8(0xFFFFFFFFu), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    // Five bytes are given but only the first four count: 04 03 02 01 gives 0x01020304, and the
    // trailing 0xFF is neither an error nor part of the value.
    EXPECT_EQ(helpers.convertUint8ToUint32(buffer({0x04, 0x03, 0x02, 0x01, 0xFF})), 0x01020304u);
    EXPECT_EQ(helpers.convertUint8ToUint32(buffer({0, 0, 0, 0x80})), 0x80000000u);
}

TEST(HelpersConversions, ShortBuffersRaiseOutOfRange)
{
    Helpers helpers;
    EXPECT_THROW(helpers.convertUint8ToUint32(buffer({1, 2, 3})), std::out_of_range);
    EXPECT_THROW(helpers.convertUint8ToUint32(buffer({})), std::out_of_range);
    // A null pointer must raise the same exception as a buffer that is too short, so a caller has
    // one type to catch.
    EXPECT_THROW(helpers.convertUint8ToUint32(nullptr), std::out_of_range);
    EXPECT_THROW(helpers.convertUint8ToUint64(buffer({1, 2, 3, 4, 5, 6, 7})), std::out_of_range);
}

TEST(HelpersConversions, Uint64RoundTripsOverAllBits)
{
    Helpers helpers;
    // The values sit around the 32-bit boundary: 0x80000000 has only bit 31 set and 0x100000000
    // only bit 32, so a conversion that passed through a 32-bit type would lose or sign-extend
    // them. 0x0102030405060708 has eight different bytes, which makes a swapped pair visible.
    const uint64_t values[] = {0,
                               1,
                               0x80000000ull,
                               0x100000000ull,
                               0x0102030405060708ull,
                               0x8000000000000000ull,
                               std::numeric_limits<uint64_t>::max()};
    for (uint64_t value : values) {
        auto bytes = helpers.convertUint64ToUint8(value);
        ASSERT_EQ(bytes->size(), 8u);
        // A round trip alone would also pass if both directions shared the same wrong order.
        // Checking the ends pins it: 0x0102030405060708 must start with 08 and end with 01.
        EXPECT_EQ((*bytes)[0], static_cast<uint8_t>(value));
        EXPECT_EQ((*bytes)[7], static_cast<uint8_t>(value >> 56));
        EXPECT_EQ(helpers.convertUint8ToUint64(bytes), value) << value;
    }
}

TEST(HelpersConversions, TextAndBytesKeepZeroBytes)
{
    Helpers helpers;
    // The length must be given, since building the string from the literal alone would stop at the
    // zero byte and hold just "ab".
    const std::string text("ab\0cd", 5);
    auto bytes = helpers.convertStringToUint8(text);
    EXPECT_EQ(*bytes, (Bytes{'a', 'b', 0, 'c', 'd'}));
    EXPECT_EQ(helpers.convertUint8ToString(bytes), text);
    EXPECT_TRUE(helpers.convertStringToUint8("")->empty());
    EXPECT_EQ(helpers.convertUint8ToString(buffer({})), "");
}

TEST(HelpersConversions, ReadBytesMovesTheHeadInPlace)
{
    Helpers helpers;
    auto source = buffer({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    auto dest = buffer({0xA0, 0xA1});
    // Four bytes leave the front of source and are appended to dest after A0 A1, so both vectors
    // change.
    helpers.readBytes(4, source, dest);
    EXPECT_EQ(*source, (Bytes{4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(*dest, (Bytes{0xA0, 0xA1, 0, 1, 2, 3}));

    helpers.readBytes(0, source, dest);
    EXPECT_EQ(source->size(), 6u);
    EXPECT_EQ(dest->size(), 6u);
}

TEST(HelpersConversions, ReadBytesFailureChangesNothing)
{
    Helpers helpers;
    auto source = buffer({1, 2, 3});
    auto dest = buffer({9});
    // Four bytes are asked for and three are there, so the call must throw before it alters either
    // vector.
    EXPECT_THROW(helpers.readBytes(4, source, dest), std::out_of_range);
    EXPECT_EQ(*source, (Bytes{1, 2, 3}));
    EXPECT_EQ(*dest, (Bytes{9}));
    EXPECT_THROW(helpers.readBytes(-1, source, dest), std::out_of_range);
    EXPECT_EQ(*source, (Bytes{1, 2, 3}));
}

TEST(HelpersConversions, ReadBytesWithinOneBufferRotates)
{
    Helpers helpers;
    auto both = buffer({1, 2, 3, 4, 5});
    // Source and destination are the same vector. Appending a vector's own elements can reallocate
    // it and invalidate the iterators being read, so the head has to survive both the append and
    // the removal: 1 2 leave the front and end up behind 3 4 5.
    helpers.readBytes(2, both, both);
    EXPECT_EQ(*both, (Bytes{3, 4, 5, 1, 2}));
}

TEST(HelpersConversions, StrToUint8HandsOutAnOwnedCopy)
{
    Helpers helpers;
    std::pair<uint8_t*, size_t> out{nullptr, 0};
    helpers.strToUint8(std::string("x\0y", 3), out);
    // Takes ownership before the ASSERT below, which may return early, so the array is still
    // released with delete[].
    std::unique_ptr<uint8_t[]> owned(out.first);
    ASSERT_EQ(out.second, 3u);
    EXPECT_EQ(owned[0], 'x');
    EXPECT_EQ(owned[1], 0);
    EXPECT_EQ(owned[2], 'y');

    // The pair still holds the address now owned by the unique_ptr. Empty text must overwrite it
    // with null and 0, or the caller would be left with a second pointer to the same array.
    helpers.strToUint8("", out);
    EXPECT_EQ(out.first, nullptr);
    EXPECT_EQ(out.second, 0u);
}

TEST(HelpersConversions, StringToUint16)
{
    // Leading white space and a plus sign are accepted, and parsing stops at the first non-digit,
    // so " 42abc" gives 42. Numbers that parse but do not fit 16 bits, such as 65536 and -1, give
    // 0, which a caller cannot tell from a real "0".
    const struct {
        const char* text;
        uint16_t value;
    } cases[] = {
        {"443", 443}, {" 42abc", 42}, {"+7", 7}, {"65535", 65535},
        {"65536", 0}, {"-1", 0},      {"0", 0},  {"\t80", 80},
    };
    Helpers helpers;
    for (const auto& c : cases) EXPECT_EQ(helpers.convertStringToUint16(c.text), c.value) << c.text;
    EXPECT_THROW(helpers.convertStringToUint16("abc"), std::invalid_argument);
    EXPECT_THROW(helpers.convertStringToUint16(""), std::invalid_argument);
    EXPECT_THROW(helpers.convertStringToUint16("99999999999"), std::out_of_range);
}

TEST(HelpersConversions, LowercaseTouchesOnlyAsciiCapitals)
{
    Helpers helpers;
    // The 29 covers 25 ASCII characters and four bytes above 0x7F. The zero byte and the Q behind
    // it show that the conversion does not stop at a zero.
    const std::string input =
        std::string("AZaz09 -_@[`{Content-Type\xC3\x84\x80\xFF", 29) + std::string(1, '\0') + "Q";
    std::string expected = input;
    for (char& c : expected) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::string out = helpers.convertStringToLowercase(input);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.size(), input.size());
    EXPECT_EQ(helpers.convertStringToLowercase("@[`{"), "@[`{"); // neighbours of A-Z untouched
}

TEST(HelpersConversions, SplitKeepsEmptyPieces)
{
    using Pieces = std::vector<std::string>;
    // A text with n delimiters gives n + 1 pieces: "a,b,,c" has three commas and four pieces.
    // Matches do not overlap, so "aaaa" cut at "aa" has two matches and three empty pieces. An
    // empty delimiter returns the input whole.
    const struct {
        const char* input;
        const char* delimiter;
        Pieces pieces;
    } cases[] = {
        {"a,b,,c", ",", {"a", "b", "", "c"}},
        {"a,", ",", {"a", ""}},
        {",a", ",", {"", "a"}},
        {"", ",", {""}},
        {"abc", ",", {"abc"}},
        {"k: v\r\nx\ry\n\r\n", "\r\n", {"k: v", "x\ry\n", ""}},
        {"aaaa", "aa", {"", "", ""}},
        {"abc", "", {"abc"}},
    };
    Helpers helpers;
    for (const auto& c : cases) EXPECT_EQ(helpers.split(c.input, c.delimiter), c.pieces) << c.input;
}

TEST(HelpersConversions, DecodeHex)
{
    Helpers helpers;
    uint8_t out[4] = {0x11, 0x11, 0x11, 0x11};
    EXPECT_EQ(helpers.DecodeHexBuffer("0aFf", 2, out), 2u);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0x11); // nothing written past the decoded bytes

    uint8_t untouched[1] = {0x11};
    // Two bytes are needed and there is room for one, so the result is 0 and nothing is written,
    // rather than a shortened value.
    EXPECT_EQ(helpers.DecodeHexBuffer("0aFf", 1, untouched), 0u);
    EXPECT_EQ(untouched[0], 0x11);

    uint8_t odd[4] = {};
    // Digits are taken in pairs: "ab" gives 0xAB and the odd "c" is dropped.
    EXPECT_EQ(helpers.DecodeHexBuffer("abc", 4, odd), 1u);
    EXPECT_EQ(odd[0], 0xAB);

    uint8_t junk[1] = {0x11};
    // Characters that are not hex digits count as zero, so "zz" reports one decoded byte just as
    // "00" would; the return value does not reveal bad input.
    EXPECT_EQ(helpers.DecodeHexBuffer("zz", 1, junk), 1u);
    EXPECT_EQ(junk[0], 0);
    EXPECT_EQ(helpers.DecodeHexBuffer("", 0, nullptr), 0u);

    // The slash and the colon are the ASCII neighbours of 0 to 9, and G and g follow F and f, so a
    // range check that is off by one fails here.
    const struct {
        char c;
        uint8_t value;
    } chars[] = {{'0', 0},  {'9', 9}, {'A', 10}, {'F', 15}, {'a', 10},
                 {'f', 15}, {'G', 0}, {'g', 0},  {'/', 0},  {':', 0}};
    for (const auto& c : chars) EXPECT_EQ(helpers.DecodeHexChar(c.c), c.value) << c.c;
}

} // namespace
