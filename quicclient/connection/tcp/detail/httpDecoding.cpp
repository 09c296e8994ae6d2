#include "quicclient/connection/tcp/detail/httpDecoding.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

#include "quicclient/connection/tcp/detail/boundedGrowth.h"

namespace quicclient::client::detail {

namespace {

// Output is produced in pieces of this size so that the cap is checked long
// before a small hostile stream could inflate to a huge one.
constexpr std::size_t OUTPUT_PIECE_BYTES = 64 * 1024;

// zlib window bits: 15 is the largest window; +16 asks for the gzip wrapper,
// the negative form for raw deflate data without any wrapper.
constexpr int ZLIB_WINDOW_BITS = 15;
constexpr int GZIP_WINDOW_BITS = ZLIB_WINDOW_BITS + 16;
constexpr int RAW_WINDOW_BITS = -ZLIB_WINDOW_BITS;

class ZStream {
public:
    explicit ZStream(int windowBits) { ok_ = inflateInit2(&stream_, windowBits) == Z_OK; }
    ~ZStream()
    {
        if (ok_) inflateEnd(&stream_);
    }
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;

    bool ok() const { return ok_; }
    z_stream* get() { return &stream_; }

private:
    z_stream stream_{};
    bool ok_ = false;
};

DecodeResult inflateWith(int windowBits, bool allowMembers, const std::string& in,
                         std::size_t maxDecodedBytes, std::string& out)
{
    ZStream zs(windowBits);
    if (!zs.ok()) return DecodeResult::Undecodable;
    z_stream* s = zs.get();
    auto* next = reinterpret_cast<const Bytef*>(in.data());
    std::size_t inLeft = in.size();
    unsigned char piece[OUTPUT_PIECE_BYTES];
    out.clear();
    for (;;) {
        if (s->avail_in == 0 && inLeft > 0) {
            // avail_in is 32 bits wide; hand over long inputs in slices.
            const auto slice = static_cast<uInt>(std::min<std::size_t>(inLeft, UINT_MAX));
            s->next_in = const_cast<Bytef*>(next);
            s->avail_in = slice;
            next += slice;
            inLeft -= slice;
        }
        s->next_out = piece;
        s->avail_out = sizeof(piece);
        const int rc = inflate(s, Z_NO_FLUSH);
        const std::size_t produced = sizeof(piece) - s->avail_out;
        if (!appendWithin(out, reinterpret_cast<const char*>(piece), produced, maxDecodedBytes))
            return DecodeResult::TooLarge;
        if (rc == Z_STREAM_END) {
            if (s->avail_in == 0 && inLeft == 0) return DecodeResult::Decoded;
            // gzip allows several members back to back; anything else after
            // the end of the stream is corrupt.
            if (!allowMembers || inflateReset(s) != Z_OK) return DecodeResult::Undecodable;
            continue;
        }
        // Z_BUF_ERROR: no progress possible, i.e. the input ended mid-stream.
        if (rc != Z_OK) return DecodeResult::Undecodable;
    }
}

// A zlib stream starts with a two-byte header naming the deflate method and
// checksummed so that it reads as a multiple of 31.
bool looksLikeZlibHeader(const std::string& in)
{
    if (in.size() < 2) return false;
    const auto cmf = static_cast<unsigned char>(in[0]);
    const auto flg = static_cast<unsigned char>(in[1]);
    return (cmf & 0x0F) == Z_DEFLATED && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

struct BrotliDecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

DecodeResult inflateGzip(const std::string& in, std::size_t maxDecodedBytes, std::string& out)
{
    return inflateWith(GZIP_WINDOW_BITS, true, in, maxDecodedBytes, out);
}

// "deflate" is meant to be a zlib stream; raw deflate data, which some servers
// send instead, is recognised and accepted too.
DecodeResult inflateDeflate(const std::string& in, std::size_t maxDecodedBytes, std::string& out)
{
    const int windowBits = looksLikeZlibHeader(in) ? ZLIB_WINDOW_BITS : RAW_WINDOW_BITS;
    return inflateWith(windowBits, false, in, maxDecodedBytes, out);
}

DecodeResult decodeBrotli(const std::string& in, std::size_t maxDecodedBytes, std::string& out)
{
    std::unique_ptr<BrotliDecoderState, BrotliDecoderDeleter> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) return DecodeResult::Undecodable;
    const auto* next = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t inLeft = in.size();
    std::uint8_t piece[OUTPUT_PIECE_BYTES];
    out.clear();
    for (;;) {
        std::uint8_t* nextOut = piece;
        std::size_t outLeft = sizeof(piece);
        const BrotliDecoderResult rc =
            BrotliDecoderDecompressStream(state.get(), &inLeft, &next, &outLeft, &nextOut, nullptr);
        const std::size_t produced = sizeof(piece) - outLeft;
        if (!appendWithin(out, reinterpret_cast<const char*>(piece), produced, maxDecodedBytes))
            return DecodeResult::TooLarge;
        if (rc == BROTLI_DECODER_RESULT_SUCCESS)
            return inLeft == 0 ? DecodeResult::Decoded : DecodeResult::Undecodable;
        // NEEDS_MORE_INPUT with all input given means the stream was cut short.
        if (rc != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return DecodeResult::Undecodable;
    }
}

DecodeResult applyDecoding(const std::string& coding, std::string& body, std::size_t maxDecodedBytes)
{
    if (coding == "identity") return DecodeResult::Decoded;
    std::string decoded;
    DecodeResult result = DecodeResult::Undecodable;
    if (coding == "gzip" || coding == "x-gzip") {
        result = inflateGzip(body, maxDecodedBytes, decoded);
    } else if (coding == "deflate") {
        result = inflateDeflate(body, maxDecodedBytes, decoded);
    } else if (coding == "br") {
        result = decodeBrotli(body, maxDecodedBytes, decoded);
    }
    if (result == DecodeResult::Decoded) body.swap(decoded);
    return result;
}

} // namespace

DecodeResult decodeContentWithin(const std::vector<std::string>& codings, std::string& body,
                                 std::size_t maxDecodedBytes)
{
    // Codings are listed in the order applied, so they come off last first.
    for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
        const DecodeResult result = applyDecoding(*it, body, maxDecodedBytes);
        if (result != DecodeResult::Decoded) return result;
    }
    return body.size() <= maxDecodedBytes ? DecodeResult::Decoded : DecodeResult::TooLarge;
}

bool decodeContent(const std::vector<std::string>& codings, std::string& body, std::size_t maxDecodedBytes)
{
    return decodeContentWithin(codings, body, maxDecodedBytes) == DecodeResult::Decoded;
}

} // namespace quicclient::client::detail
