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
// The decoded body grows towards maxDecodedBytes, never past it, so a
// compression bomb costs at most the cap.
bool decodeContent(const std::vector<std::string>& codings, std::string& body, std::size_t maxDecodedBytes);

enum class DecodeResult {
    Decoded,
    Undecodable, // unknown coding, corrupt or truncated stream, data after its end
    TooLarge,    // the result would pass maxDecodedBytes
};

// decodeContent, telling why it failed.
DecodeResult decodeContentWithin(const std::vector<std::string>& codings, std::string& body,
                                 std::size_t maxDecodedBytes);

} // namespace quicclient::client::detail
