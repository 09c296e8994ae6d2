#pragma once

// Undoing the content codings of an HTTP response body: gzip and deflate
// (zlib) and br (brotli). Works on a complete body in memory; knows nothing of
// sockets or framing.

#include <cstddef>
#include <string>
#include <vector>

namespace quicclient::client::detail {

// Undoes the codings (lower-case names, in the order the server applied them,
// as listed in Content-Encoding) on body, in place. "identity" is no coding.
// False for an unknown coding, a corrupt or truncated stream, data after the
// end of a stream, or a result larger than maxDecodedBytes; body then holds
// partial data and must not be used.
bool decodeContent(const std::vector<std::string>& codings, std::string& body, std::size_t maxDecodedBytes);

// The single decoders behind decodeContent; each writes its result to out.
bool inflateGzip(const std::string& in, std::size_t maxDecodedBytes, std::string& out);
// "deflate" is meant to be a zlib stream; raw deflate data, which some servers
// send instead, is recognised and accepted too.
bool inflateDeflate(const std::string& in, std::size_t maxDecodedBytes, std::string& out);
bool decodeBrotli(const std::string& in, std::size_t maxDecodedBytes, std::string& out);

} // namespace quicclient::client::detail
