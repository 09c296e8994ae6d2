// Undoing content codings: each coding round-trips, stacked codings come off in
// the right order, and corrupt, truncated or inflating-without-bound bodies fail.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compressText.h"
#include "quicclient/connection/tcp/detail/httpDecoding.h"

namespace {

using httptest::Coding;
using httptest::compressText;
using quicclient::client::detail::decodeContent;

// Limit on the decoded size, 1048576 bytes, passed to each decodeContent call. The sample text
// stays below 60000 bytes, so when a damaged copy of it fails, size is not the expected cause.
constexpr std::size_t CAP = 1u << 20;

std::string sampleText()
{
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a response body\r\n";
    return text;
}

// Coding selects how compressText packs the body, and word is the name given to decodeContent.
// They are separate because gzip answers to two words and "deflate" stands for two formats.
struct CodingCase {
    const char* name;
    Coding coding;
    const char* word;
};

class DecodeEachCoding : public ::testing::TestWithParam<CodingCase> {};

TEST_P(DecodeEachCoding, RoundTrips)
{
    const std::string text = sampleText();
    std::string body = compressText(GetParam().coding, text);
    // Makes sure there is something to undo; otherwise a decoder that did nothing would pass.
    ASSERT_NE(body, text);
    // The decoded text replaces the compressed bytes in the same string.
    ASSERT_TRUE(decodeContent({GetParam().word}, body, CAP));
    EXPECT_EQ(body, text);
}

TEST_P(DecodeEachCoding, TruncatedStreamFails)
{
    const std::string full = compressText(GetParam().coding, sampleText());
    std::string body = full.substr(0, full.size() / 2);
    EXPECT_FALSE(decodeContent({GetParam().word}, body, CAP));
}

TEST_P(DecodeEachCoding, CorruptStreamFails)
{
    std::string body = compressText(GetParam().coding, sampleText());
    // Starts a third of the way in, beyond the stream's header, and changes 16 bytes; XOR with a
    // non-zero mask alters each of them. Raw deflate and Brotli carry no checksum, so in those
    // rows the damage has to break the stream itself. Recheck them after changing the sample text
    // or the offset.
    for (std::size_t i = body.size() / 3; i < body.size() / 3 + 16; ++i)
        body[i] = static_cast<char>(body[i] ^ 0x5a);
    EXPECT_FALSE(decodeContent({GetParam().word}, body, CAP));
}

TEST_P(DecodeEachCoding, DataAfterStreamFails)
{
    // Leftover bytes are an error, not ignored. The exception is a further complete gzip member,
    // as ConcatenatedGzipMembers shows.
    std::string body = compressText(GetParam().coding, "short text") + "trailing junk";
    EXPECT_FALSE(decodeContent({GetParam().word}, body, CAP));
}

TEST_P(DecodeEachCoding, InflationBeyondCapFails)
{
    // Zeros compress to almost nothing: a small body must not be allowed to
    // fill memory.
    std::string body = compressText(GetParam().coding, std::string(4 * CAP, '\0'));
    // Confirms that the four megabytes of zeros really became a small input, so the failure below
    // comes from the output limit.
    ASSERT_LT(body.size(), 64u * 1024);
    EXPECT_FALSE(decodeContent({GetParam().word}, body, CAP));
}

TEST_P(DecodeEachCoding, ResultExactlyAtCapPasses)
{
    std::string body = compressText(GetParam().coding, std::string(CAP, 'c'));
    ASSERT_TRUE(decodeContent({GetParam().word}, body, CAP));
    // The cap is inclusive: a result of exactly CAP bytes is accepted.
    EXPECT_EQ(body.size(), CAP);
}

// Both deflate rows use the same word, so the decoder has to tell zlib-wrapped from raw data by
// the bytes themselves.
INSTANTIATE_TEST_SUITE_P(Codings, DecodeEachCoding,
                         ::testing::Values(CodingCase{"gzip", Coding::Gzip, "gzip"},
                                           CodingCase{"xgzip", Coding::Gzip, "x-gzip"},
                                           CodingCase{"deflateZlib", Coding::ZlibDeflate, "deflate"},
                                           CodingCase{"deflateRaw", Coding::RawDeflate, "deflate"},
                                           CodingCase{"br", Coding::Brotli, "br"}),
                         [](const ::testing::TestParamInfo<CodingCase>& info) {
                             // GoogleTest allows no hyphen in these names, which is why the x-gzip
                             // row is called "xgzip".
                             return std::string(info.param.name);
                         });

TEST(DecodeContentTest, StackedCodingsComeOffLastFirst)
{
    const std::string text = sampleText();
    std::string body = compressText(Coding::Brotli, compressText(Coding::Gzip, text));
    // Codings are listed in the order they were applied. Gzip went on first and Brotli last, so
    // "br" must be removed before "gzip".
    ASSERT_TRUE(decodeContent({"gzip", "br"}, body, CAP));
    EXPECT_EQ(body, text);
}

TEST(DecodeContentTest, ConcatenatedGzipMembers)
{
    std::string body = compressText(Coding::Gzip, "first ") + compressText(Coding::Gzip, "second");
    ASSERT_TRUE(decodeContent({"gzip"}, body, CAP));
    EXPECT_EQ(body, "first second");
}

TEST(DecodeContentTest, IdentityAndNoCodingLeaveBody)
{
    std::string body = "plain";
    EXPECT_TRUE(decodeContent({}, body, CAP));
    // Runs on the same string as the call before it, so the final comparison covers both.
    EXPECT_TRUE(decodeContent({"identity"}, body, CAP));
    EXPECT_EQ(body, "plain");
}

TEST(DecodeContentTest, UnknownCodingFails)
{
    // "gzip2" shows that a name has to match whole, not by its beginning.
    for (const char* coding : {"compress", "zstd", "gzip2", ""}) {
        std::string body = "data";
        EXPECT_FALSE(decodeContent({coding}, body, CAP)) << coding;
    }
}

TEST(DecodeContentTest, PlainTextClaimingACodingFails)
{
    for (const char* coding : {"gzip", "deflate", "br"}) {
        std::string body = "this was never compressed";
        // A body that does not fit its declared coding is refused; it is not passed through
        // unchanged.
        EXPECT_FALSE(decodeContent({coding}, body, CAP)) << coding;
    }
}

} // namespace
