#pragma once

// Encoders for the content codings the client must undo, used to build test
// responses: gzip, zlib-wrapped deflate, raw deflate and brotli.

#include <string>

namespace httptest {

enum class Coding { Gzip, ZlibDeflate, RawDeflate, Brotli };

std::string compressText(Coding coding, const std::string& text);

} // namespace httptest
