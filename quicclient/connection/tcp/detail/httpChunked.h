#pragma once

// Decoder of the chunked transfer coding of HTTP/1.1: fed the bytes after a
// response head in pieces of any size, it yields the payload and says when the
// last chunk and trailer have been read. Knows nothing of where bytes come from.

#include <cstddef>
#include <string>

namespace quicclient::client::detail {

class ChunkedDecoder {
public:
    // maxBodyBytes caps the decoded payload, maxLineBytes each chunk-size or
    // trailer line, maxTrailerBytes the trailer as a whole.
    ChunkedDecoder(std::size_t maxBodyBytes, std::size_t maxLineBytes, std::size_t maxTrailerBytes);

    // Decodes from data, appending payload to body. Returns how many bytes were
    // consumed: all of len unless the message ended (done()) or turned out
    // malformed or oversized (failed()) part-way; bytes after the end belong to
    // no message and are left alone.
    std::size_t feed(const char* data, std::size_t len, std::string& body);

    bool done() const { return state_ == State::Done; }
    bool failed() const { return state_ == State::Failed; }
    // The failure was a chunk that would take the payload past its cap.
    bool exceededCap() const { return exceededCap_; }

private:
    enum class State { SizeLine, Data, DataEnd, Trailer, Done, Failed };

    // Gathers one line into line_; true once its LF arrived (CR LF or LF ends
    // a line; the line is kept without its ending). Advances pos.
    bool gatherLine(const char* data, std::size_t len, std::size_t& pos);
    void onSizeLine(std::size_t bodyBytes);
    void onTrailerLine();

    const std::size_t maxBodyBytes_;
    const std::size_t maxLineBytes_;
    const std::size_t maxTrailerBytes_;
    State state_ = State::SizeLine;
    std::string line_;
    std::size_t chunkLeft_ = 0;
    std::size_t trailerBytes_ = 0;
    bool exceededCap_ = false;
};

} // namespace quicclient::client::detail
