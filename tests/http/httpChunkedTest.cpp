// The chunked transfer decoder, fed whole and byte by byte.

#include <gtest/gtest.h>

#include <string>

#include "quicclient/connection/tcp/detail/httpChunked.h"

namespace {

using quicclient::client::detail::ChunkedDecoder;

// Hexadecimal 400. The SizeBeyondCap row announces 401, which is 1025, and must fail on the size
// line alone, before data arrives.
constexpr std::size_t MAX_BODY = 1024;
// The SizeLineTooLong row exceeds this with a valid size followed by a 100-character extension.
constexpr std::size_t MAX_LINE = 64;
// Applies to the trailer as a whole: each line of the TrailerTooLong row has 53 characters and
// fits MAX_LINE, but three of them make 159.
constexpr std::size_t MAX_TRAILER = 128;

// NeedsMore means the input ended inside a message that was well formed so far.
enum class Outcome { Done, Failed, NeedsMore };

struct ChunkCase {
    const char* name;
    std::string wire;
    Outcome outcome;
    std::string body; // checked when Done
};

// Lets GoogleTest print the row's name instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const ChunkCase& c)
{
    return os << c.name;
}

Outcome outcomeOf(const ChunkedDecoder& d)
{
    return d.done() ? Outcome::Done : d.failed() ? Outcome::Failed : Outcome::NeedsMore;
}

// Both tests below run over the same rows, so a row must end the same way whether its bytes arrive
// together or one at a time.
class ChunkedDecoderTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkedDecoderTest, WholeInput)
{
    const ChunkCase& c = GetParam();
    ChunkedDecoder decoder(MAX_BODY, MAX_LINE, MAX_TRAILER);
    std::string body;
    decoder.feed(c.wire.data(), c.wire.size(), body);
    ASSERT_EQ(outcomeOf(decoder), c.outcome);
    // A failed or unfinished message may have left decoded data in the body, so its content is
    // compared for finished ones alone.
    if (c.outcome == Outcome::Done) {
        EXPECT_EQ(body, c.body);
    }
}

TEST_P(ChunkedDecoderTest, ByteByByte)
{
    const ChunkCase& c = GetParam();
    ChunkedDecoder decoder(MAX_BODY, MAX_LINE, MAX_TRAILER);
    std::string body;
    for (char byte : c.wire) {
        // Rows such as NotHex have bytes left after the point of failure, and those must not go to
        // a decoder that has already ended.
        if (decoder.done() || decoder.failed()) break;
        // The pointer refers to the loop variable, so the decoder must have used or copied the
        // byte before feed returns.
        decoder.feed(&byte, 1, body);
    }
    ASSERT_EQ(outcomeOf(decoder), c.outcome);
    if (c.outcome == Outcome::Done) {
        EXPECT_EQ(body, c.body);
    }
}

// Sizes are hexadecimal in either case, so "a" takes 10 bytes and "B" takes 11. Data is taken by
// count, not by line: a chunk of 4 may consist of two line breaks. After the data a line end is
// required, so "2" followed by "abc" fails at the "c". The HugeSizeDoesNotWrap size has more
// digits than 64 bits can hold and must be refused rather than reduced to a small number.
INSTANTIATE_TEST_SUITE_P(
    Wires, ChunkedDecoderTest,
    ::testing::Values(
        ChunkCase{"TwoChunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", Outcome::Done, "hello world"},
        ChunkCase{"OnlyLastChunk", "0\r\n\r\n", Outcome::Done, ""},
        ChunkCase{"HexSizesAnyCase", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n", Outcome::Done,
                  "0123456789abcdefghijk"},
        ChunkCase{"LeadingZerosInSize", "0004\r\nabcd\r\n000\r\n\r\n", Outcome::Done, "abcd"},
        ChunkCase{"ExtensionsIgnored", "3;name=value\r\nabc\r\n3 ; x\r\ndef\r\n0;end\r\n\r\n", Outcome::Done,
                  "abcdef"},
        ChunkCase{"TrailerFieldsSkipped", "2\r\nok\r\n0\r\nX-Check: 1\r\nX-More: 2\r\n\r\n", Outcome::Done,
                  "ok"},
        ChunkCase{"BareLineFeedsAccepted", "2\nok\n0\n\n", Outcome::Done, "ok"},
        ChunkCase{"DataHoldsLineBreaks", "4\r\n\r\n\r\n\r\n0\r\n\r\n", Outcome::Done, "\r\n\r\n"},
        ChunkCase{"ZeroBytesInData", std::string("3\r\na\0b\r\n0\r\n\r\n", 13), Outcome::Done,
                  std::string("a\0b", 3)},
        ChunkCase{"NotHex", "zz\r\nab\r\n0\r\n\r\n", Outcome::Failed, ""},
        ChunkCase{"EmptySizeLine", "\r\nab\r\n0\r\n\r\n", Outcome::Failed, ""},
        ChunkCase{"SignedSize", "-1\r\nab\r\n", Outcome::Failed, ""},
        ChunkCase{"JunkAfterSize", "2x\r\nab\r\n0\r\n\r\n", Outcome::Failed, ""},
        ChunkCase{"DataLongerThanSize", "2\r\nabc\r\n0\r\n\r\n", Outcome::Failed, ""},
        ChunkCase{"SizeBeyondCap", "401\r\n", Outcome::Failed, ""},
        ChunkCase{"HugeSizeDoesNotWrap", "ffffffffffffffffffff1\r\na\r\n", Outcome::Failed, ""},
        ChunkCase{"SizeLineTooLong", "1;" + std::string(100, 'e') + "\r\n", Outcome::Failed, ""},
        ChunkCase{"TrailerTooLong",
                  "0\r\nA: " + std::string(50, 'v') + "\r\nB: " + std::string(50, 'v') +
                      "\r\nC: " + std::string(50, 'v') + "\r\n\r\n",
                  Outcome::Failed, ""},
        ChunkCase{"CutInData", "5\r\nhel", Outcome::NeedsMore, ""},
        ChunkCase{"CutBeforeLastChunk", "5\r\nhello\r\n", Outcome::NeedsMore, ""},
        ChunkCase{"CutInTrailer", "0\r\nX-A: 1\r\n", Outcome::NeedsMore, ""}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });

TEST(ChunkedDecoderLimits, BodyCapCountsAllChunks)
{
    // Chunks of 5 and 4 bytes each fit a cap of 8, but their sum of 9 does not.
    ChunkedDecoder decoder(8, MAX_LINE, MAX_TRAILER);
    std::string body;
    const std::string wire = "5\r\nabcde\r\n4\r\nfghi\r\n0\r\n\r\n";
    decoder.feed(wire.data(), wire.size(), body);
    EXPECT_TRUE(decoder.failed());
    // The first chunk may already be in the body when the second is refused; the bound is that the
    // cap is not exceeded.
    EXPECT_LE(body.size(), 8u);
}

TEST(ChunkedDecoderLimits, StopsAtEndOfMessage)
{
    ChunkedDecoder decoder(MAX_BODY, MAX_LINE, MAX_TRAILER);
    std::string body;
    const std::string message = "3\r\nabc\r\n0\r\n\r\n";
    const std::string wire = message + "HTTP/1.1 200 OK\r\n";
    // feed returns how many bytes it used: 13 here, up to the final blank line. What follows is
    // left to the caller.
    EXPECT_EQ(decoder.feed(wire.data(), wire.size(), body), message.size());
    EXPECT_TRUE(decoder.done());
    EXPECT_EQ(body, "abc");
}

} // namespace
