// Finding the end of a response read from a scripted byte source: heads split
// anywhere, bodies framed by length, chunks or close, interim responses, and
// the malformed or oversized responses that must fail.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "quicclient/connection/tcp/detail/httpFraming.h"

namespace {

using quicclient::client::detail::FramedResponse;
using quicclient::client::detail::FramingLimits;
using quicclient::client::detail::readFramedResponse;
using quicclient::client::detail::ReadSome;

// The table leans on these numbers: a body of 1024 bytes passes and one of 1025 fails, and the
// X-Big field of 300 characters alone is longer than 256. Changing a limit means changing those
// rows too.
constexpr FramingLimits LIMITS{256, 1024, 64};

// What the source answers once its pieces are used up: Close makes read return 0, Silent makes it
// return -1.
enum class AfterPieces { Close, Silent };

// Hands out the pieces in order (each possibly in several reads when the
// reader asks for less), then reports the peer closed or a timeout.
class ScriptedSource {
public:
    ScriptedSource(std::vector<std::string> pieces, AfterPieces after)
        : pieces_(std::move(pieces)), after_(after)
    {}

    long read(char* buf, std::size_t len)
    {
        // Counts each call, including those that report the close or the timeout.
        ++reads_;
        // The position does not move here, so a reader that keeps asking gets the same answer
        // again.
        if (index_ == pieces_.size()) return after_ == AfterPieces::Close ? 0 : -1;
        const std::string& piece = pieces_[index_];
        // A read stays within one piece even when the buffer has room for more, so the cuts
        // written in a row reach the reader as they are. An empty piece would return 0 and look
        // like a close, so pieces must hold at least one byte.
        const std::size_t n = std::min(len, piece.size() - offset_);
        std::memcpy(buf, piece.data() + offset_, n);
        offset_ += n;
        // Moving on as soon as a piece is used up keeps offset_ below the size of the current
        // piece, so the subtraction above cannot wrap.
        if (offset_ == piece.size()) {
            ++index_;
            offset_ = 0;
        }
        return static_cast<long>(n);
    }

    // Lets a test check how soon the reader gave up, which the true or false result does not show.
    int reads() const { return reads_; }

private:
    std::vector<std::string> pieces_;
    AfterPieces after_;
    std::size_t index_ = 0;
    std::size_t offset_ = 0;
    int reads_ = 0;
};

struct FramingCase {
    const char* name;
    // Each element is delivered separately. HeadSplitInsideBlankLine uses this to cut the blank
    // line in the middle, so its end must be recognised across reads.
    std::vector<std::string> pieces;
    // Silent in a successful row proves that the reader stops by itself, since one read too many
    // would report a timeout. UntilClose needs Close, because there the close is what marks the
    // end of the body.
    AfterPieces after;
    bool ok;
    // The expected head has no closing blank line, and interim responses before the final one do
    // not appear in it.
    std::string head; // checked when ok
    std::string body;
};

// Lets GoogleTest print the row's name instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const FramingCase& c)
{
    return os << c.name;
}

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, ReadsOneResponse)
{
    const FramingCase& c = GetParam();
    ScriptedSource source(c.pieces, c.after);
    // Captures the source by reference, so successive reads advance the same script; the source
    // must outlive this callable.
    const ReadSome read = [&source](char* buf, std::size_t len) { return source.read(buf, len); };
    FramedResponse out;
    ASSERT_EQ(readFramedResponse(read, LIMITS, out), c.ok);
    // After a refused response the contents of out are not looked at, so no row fixes what they
    // are.
    if (c.ok) {
        EXPECT_EQ(out.head, c.head);
        EXPECT_EQ(out.body, c.body);
    }
}

// Has no line end of its own, so it can also serve as the complete expected head of a response
// without fields.
const std::string OK = "HTTP/1.1 200 OK";
const auto Close = AfterPieces::Close;
const auto Silent = AfterPieces::Silent;

// The accepted rows fix how the end of a body is chosen. Statuses 204 and 304 have no body, even
// with "Content-Length: 5". Chunked wins over a length, so the declared 99 is ignored. Next comes
// the length, where repeats such as "2, 2" are fine if they agree. With neither, the body runs
// until the peer closes, and silence instead of a close is a failure. Responses 100 and 103 are
// skipped, but 101 is refused.
INSTANTIATE_TEST_SUITE_P(
    Responses, FramingTest,
    ::testing::Values(
        // A complete length- or chunk-framed response never waits for more:
        // the source would report a timeout.
        FramingCase{"LengthInOnePiece",
                    {OK + "\r\nContent-Length: 5\r\n\r\nhello"},
                    Silent,
                    true,
                    OK + "\r\nContent-Length: 5",
                    "hello"},
        FramingCase{"HeadSplitInsideBlankLine",
                    {OK + "\r\nContent-Length: 2\r", "\n\r", "\nok"},
                    Silent,
                    true,
                    OK + "\r\nContent-Length: 2",
                    "ok"},
        FramingCase{"BodyInManyPieces",
                    {OK + "\r\nContent-Length: 6\r\n\r\n", "a", "bc", "def"},
                    Silent,
                    true,
                    OK + "\r\nContent-Length: 6",
                    "abcdef"},
        FramingCase{"BytesAfterLengthIgnored",
                    {OK + "\r\nContent-Length: 2\r\n\r\nokEXTRA"},
                    Silent,
                    true,
                    OK + "\r\nContent-Length: 2",
                    "ok"},
        FramingCase{"RepeatedEqualLengths",
                    {OK + "\r\nContent-Length: 2, 2\r\ncontent-length: 2\r\n\r\nok"},
                    Silent,
                    true,
                    OK + "\r\nContent-Length: 2, 2\r\ncontent-length: 2",
                    "ok"},
        FramingCase{"ZeroLength",
                    {OK + "\r\nContent-Length: 0\r\n\r\n"},
                    Silent,
                    true,
                    OK + "\r\nContent-Length: 0",
                    ""},
        FramingCase{"Chunked",
                    {OK + "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", "c\r\n0\r\n\r\n"},
                    Silent,
                    true,
                    OK + "\r\nTransfer-Encoding: chunked",
                    "abc"},
        FramingCase{"ChunkedOverridesLength",
                    {OK + "\r\nContent-Length: 99\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
                    Silent,
                    true,
                    OK + "\r\nContent-Length: 99\r\nTransfer-Encoding: Chunked",
                    "ok"},
        FramingCase{"UntilClose",
                    {OK + "\r\nServer: s\r\n\r\npart one ", "part two"},
                    Close,
                    true,
                    OK + "\r\nServer: s",
                    "part one part two"},
        FramingCase{"UntilCloseEmpty", {"HTTP/1.0 200 OK\r\n\r\n"}, Close, true, "HTTP/1.0 200 OK", ""},
        FramingCase{"InterimResponsesSkipped",
                    {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n",
                     OK + "\r\nContent-Length: 2\r\n\r\nok"},
                    Silent,
                    true,
                    OK + "\r\nContent-Length: 2",
                    "ok"},
        FramingCase{"NoContentHasNoBody",
                    {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"},
                    Silent,
                    true,
                    "HTTP/1.1 204 No Content\r\nContent-Length: 5",
                    ""},
        FramingCase{"NotModifiedHasNoBody",
                    {"HTTP/1.1 304 Not Modified\r\n\r\n"},
                    Silent,
                    true,
                    "HTTP/1.1 304 Not Modified",
                    ""},
        FramingCase{"ErrorStatusStillFramed",
                    {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"},
                    Silent,
                    true,
                    "HTTP/1.1 404 Not Found\r\nContent-Length: 4",
                    "nope"},
        FramingCase{"BodyExactlyAtCap",
                    {OK + "\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'x')},
                    Silent,
                    true,
                    OK + "\r\nContent-Length: 1024",
                    std::string(1024, 'x')},

        FramingCase{
            "LengthCutShortByClose", {OK + "\r\nContent-Length: 10\r\n\r\nabc"}, Close, false, "", ""},
        FramingCase{
            "LengthCutShortBySilence", {OK + "\r\nContent-Length: 10\r\n\r\nabc"}, Silent, false, "", ""},
        FramingCase{"UntilCloseButSilent", {OK + "\r\n\r\nabc"}, Silent, false, "", ""},
        FramingCase{"ChunkedWithoutLastChunk",
                    {OK + "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
                    Close,
                    false,
                    "",
                    ""},
        FramingCase{"ChunkedMalformed",
                    {OK + "\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n"},
                    Silent,
                    false,
                    "",
                    ""},
        FramingCase{"UnsupportedTransferCoding",
                    {OK + "\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
                    Close,
                    false,
                    "",
                    ""},
        FramingCase{"LengthNotANumber", {OK + "\r\nContent-Length: abc\r\n\r\nabc"}, Close, false, "", ""},
        FramingCase{"LengthSigned", {OK + "\r\nContent-Length: +3\r\n\r\nabc"}, Close, false, "", ""},
        FramingCase{"LengthsDisagree",
                    {OK + "\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
                    Close,
                    false,
                    "",
                    ""},
        FramingCase{"LengthBeyondCap", {OK + "\r\nContent-Length: 1025\r\n\r\n"}, Silent, false, "", ""},
        FramingCase{"LengthOverflowingSizeT",
                    {OK + "\r\nContent-Length: 184467440737095516170\r\n\r\n"},
                    Silent,
                    false,
                    "",
                    ""},
        FramingCase{"UntilCloseBeyondCap", {OK + "\r\n\r\n" + std::string(1025, 'x')}, Close, false, "", ""},
        FramingCase{"ChunkedBeyondCap",
                    {OK + "\r\nTransfer-Encoding: chunked\r\n\r\n401\r\n"},
                    Silent,
                    false,
                    "",
                    ""},
        FramingCase{
            "HeadBeyondCap", {OK + "\r\nX-Big: " + std::string(300, 'h') + "\r\n\r\n"}, Close, false, "", ""},
        FramingCase{"HeadNeverEnds", {OK + "\r\nServer: s\r\n"}, Close, false, "", ""},
        FramingCase{"NoStatusLine", {"garbage\r\n\r\nbody"}, Close, false, "", ""},
        FramingCase{"BadStatusCode", {"HTTP/1.1 2x0 OK\r\n\r\nbody"}, Close, false, "", ""},
        FramingCase{"OtherProtocolVersion", {"HTTP/2 200\r\n\r\nbody"}, Close, false, "", ""},
        FramingCase{
            "SwitchingProtocolsRefused", {"HTTP/1.1 101 Switching Protocols\r\n\r\n"}, Close, false, "", ""},
        FramingCase{"NothingAtAll", {}, Close, false, "", ""}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

// Lengths in the table above are read more strictly than in parseHttpResponse: "+3" is refused
// here and accepted there. The length 184467440737095516170 would wrap to 10 in 64 bits, so
// overflow must be caught, not just the cap. This test adds what a table row cannot show: how many
// reads a refusal takes.
TEST(FramingLimitsTest, OversizedHeadStopsReadingEarly)
{
    // A peer streaming a head without end is cut off near the cap, not after
    // everything it sends.
    std::vector<std::string> pieces(1000, std::string(64, 'h'));
    // A valid status line goes first, so the refusal is due to the size of the head and not to its
    // form. It has to be inserted before the source takes its copy of the pieces.
    pieces.insert(pieces.begin(), OK + "\r\n");
    // Silent means that even a reader that consumed all the pieces would get a failure, so the
    // result alone would not show an early stop; the read count does.
    ScriptedSource source(pieces, Silent);
    const ReadSome read = [&source](char* buf, std::size_t len) { return source.read(buf, len); };
    FramedResponse out;
    EXPECT_FALSE(readFramedResponse(read, LIMITS, out));
    // If whole pieces are taken, the status line of 17 bytes and four pieces of 64 make 273, over
    // 256 after five reads. The bound of 20 leaves room for smaller reads while staying far below
    // the 1001 pieces on offer.
    EXPECT_LT(source.reads(), 20);
}

} // namespace
