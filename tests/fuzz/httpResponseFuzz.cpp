// libFuzzer target for the HTTP response side: the response parser, the
// chunked transfer decoder fed in uneven pieces, the framing of a whole
// response read from memory, and content decoding of the framed body.
// Nothing may crash, throw, hang or exceed its caps for any input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "quicclient/connection/tcp/detail/http11Parser.h"
#include "quicclient/connection/tcp/detail/httpChunked.h"
#include "quicclient/connection/tcp/detail/httpDecoding.h"
#include "quicclient/connection/tcp/detail/httpFraming.h"
#include "quicclient/connection/tcp/detail/httpHead.h"
#include "quicclient/utils/helpers.h"

namespace {

namespace detail = quicclient::client::detail;

// Small caps so that the limit paths are reached by short inputs.
constexpr std::size_t FUZZ_MAX_BODY = 64 * 1024;
constexpr std::size_t FUZZ_MAX_LINE = 256;
constexpr std::size_t FUZZ_MAX_HEAD = 4096;

void check(bool condition)
{
    if (!condition) std::abort();
}

// Piece sizes for feeding: taken from the input's first byte so that the same
// input always splits the same way, and different inputs split differently.
std::size_t pieceSize(std::uint8_t seed, std::size_t index)
{
    return 1 + ((seed * 31u + index * 7u) % 17u);
}

void fuzzParser(const std::string& text)
{
    static quicclient::quic::quicutils::Helpers helper;
    const quicclient::client::Http11Response res = detail::parseHttpResponse(helper, text);
    check(res.getResponseBody().size() <= text.size());
}

void fuzzChunked(const std::string& wire, std::uint8_t seed)
{
    detail::ChunkedDecoder decoder(FUZZ_MAX_BODY, FUZZ_MAX_LINE, FUZZ_MAX_HEAD);
    std::string body;
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < wire.size() && !decoder.done() && !decoder.failed(); ++i) {
        const std::size_t len = std::min(pieceSize(seed, i), wire.size() - pos);
        const std::size_t used = decoder.feed(wire.data() + pos, len, body);
        check(used <= len);
        check(used == len || decoder.done() || decoder.failed());
        pos += used;
    }
    check(body.size() <= FUZZ_MAX_BODY);
    check(body.size() <= wire.size());
}

void fuzzFraming(const std::string& wire, std::uint8_t seed)
{
    std::size_t pos = 0;
    std::size_t reads = 0;
    const bool closeAtEnd = (seed & 1) != 0; // else the source reports a timeout
    const detail::ReadSome read = [&](char* buf, std::size_t len) -> long {
        if (pos == wire.size()) return closeAtEnd ? 0 : -1;
        const std::size_t n = std::min({len, pieceSize(seed, reads++), wire.size() - pos});
        std::copy(wire.data() + pos, wire.data() + pos + n, buf);
        pos += n;
        return static_cast<long>(n);
    };
    detail::FramedResponse out;
    const detail::FramingLimits limits{FUZZ_MAX_HEAD, FUZZ_MAX_BODY, FUZZ_MAX_LINE};
    if (!detail::readFramedResponse(read, limits, out)) return;
    check(out.head.size() <= FUZZ_MAX_HEAD && out.body.size() <= FUZZ_MAX_BODY);

    std::vector<std::string> codings = out.fields.listElements("content-encoding");
    if (codings.size() > 3) codings.resize(3); // each layer is a full decode; three show stacking
    std::string body = out.body;
    if (detail::decodeContent(codings, body, FUZZ_MAX_BODY)) check(body.size() <= FUZZ_MAX_BODY);
    (void)detail::headForDecodedBody(out.head, body.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::uint8_t seed = size > 0 ? data[0] : 0;
    fuzzParser(text);
    fuzzChunked(text, seed);
    fuzzFraming(text, seed);
    return 0;
}
