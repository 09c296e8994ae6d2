/*
 * Compresses a whole text in one call, through zlib for gzip and both forms of deflate and through
 * the Brotli encoder otherwise; a failure in either throws.
 */
#include "compressText.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <stdexcept>
#include <vector>

namespace httptest {

namespace {

std::string deflateWith(int windowBits, const std::string& text)
{
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // Sized for the worst case, so a single Z_FINISH call can complete the stream.
    std::string out(deflateBound(&zs, text.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    // Checked after deflateEnd(), so the throw leaks no zlib state.
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

} // namespace

std::string compressText(Coding coding, const std::string& text)
{
    switch (coding) {
    // zlib chooses the wrapper by windowBits: 31 writes gzip, 15 a zlib header and checksum, -15
    // bare deflate data.
    case Coding::Gzip: return deflateWith(15 + 16, text);
    case Coding::ZlibDeflate: return deflateWith(15, text);
    case Coding::RawDeflate: return deflateWith(-15, text);
    case Coding::Brotli: break;
    }
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                               reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        throw std::runtime_error("BrotliEncoderCompress");
    }
    // `size` went in as the capacity and came back as the length written.
    out.resize(size);
    return out;
}

} // namespace httptest
