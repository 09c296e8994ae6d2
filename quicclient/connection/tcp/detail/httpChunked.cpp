/*
 * Decodes the chunked coding as a state machine that keeps its place between calls, so a piece may
 * end anywhere, even inside a size line. feed copies chunk data straight to the body and passes
 * everything else through gatherLine. Each complete line then moves the state on, from size to
 * data to the data's line ending and back, until a zero size leads to the trailer and its empty
 * line to Done.
 */
#include "quicclient/connection/tcp/detail/httpChunked.h"

#include <algorithm>
#include <cstring>

#include "quicclient/connection/tcp/detail/boundedGrowth.h"

namespace quicclient::client::detail {

namespace {

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

ChunkedDecoder::ChunkedDecoder(std::size_t maxBodyBytes, std::size_t maxLineBytes,
                               std::size_t maxTrailerBytes)
    : maxBodyBytes_(maxBodyBytes), maxLineBytes_(maxLineBytes), maxTrailerBytes_(maxTrailerBytes)
{}

// False means either that the data ran out before the LF, with the part kept in line_ for the next
// call, or that the line grew too long and the state is now Failed.
bool ChunkedDecoder::gatherLine(const char* data, std::size_t len, std::size_t& pos)
{
    const char* start = data + pos;
    const void* lf = std::memchr(start, '\n', len - pos);
    const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : len - pos;
    if (line_.size() + take > maxLineBytes_) {
        state_ = State::Failed;
        return false;
    }
    line_.append(start, take);
    pos += take;
    if (!lf) return false;
    ++pos; // the LF itself
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    return true;
}

void ChunkedDecoder::onSizeLine(std::size_t bodyBytes)
{
    // chunk-size = 1*HEXDIG, then optional blanks and ";extensions", ignored.
    std::size_t i = 0;
    std::size_t size = 0;
    // With a cap of 100 and 90 bytes decoded, room is 10: size a passes, b fails before its data
    // is read. The min keeps the subtraction from wrapping when the body is already over the cap.
    const std::size_t room = maxBodyBytes_ - std::min(bodyBytes, maxBodyBytes_);
    for (; i < line_.size() && hexDigitValue(line_[i]) >= 0; ++i) {
        size = size * 16 + static_cast<std::size_t>(hexDigitValue(line_[i]));
        if (size > room) { // past the cap, and long before size_t could wrap
            state_ = State::Failed;
            exceededCap_ = true;
            return;
        }
    }
    const bool hasDigits = i > 0;
    while (i < line_.size() && (line_[i] == ' ' || line_[i] == '\t')) ++i;
    // 5;x=1 reads as 5, while 5 x, or a line with no digit, fails.
    if (!hasDigits || (i < line_.size() && line_[i] != ';')) {
        state_ = State::Failed;
        return;
    }
    chunkLeft_ = size;
    state_ = size == 0 ? State::Trailer : State::Data;
}

void ChunkedDecoder::onTrailerLine()
{
    if (line_.empty()) {
        state_ = State::Done;
        return;
    }
    trailerBytes_ += line_.size(); // trailer fields carry nothing we use
    if (trailerBytes_ > maxTrailerBytes_) state_ = State::Failed;
}

std::size_t ChunkedDecoder::feed(const char* data, std::size_t len, std::string& body)
{
    std::size_t pos = 0;
    while (pos < len && state_ != State::Done && state_ != State::Failed) {
        if (state_ == State::Data) {
            const std::size_t take = std::min(chunkLeft_, len - pos);
            growWithin(body, body.size() + take, maxBodyBytes_);
            body.append(data + pos, take);
            pos += take;
            chunkLeft_ -= take;
            if (chunkLeft_ == 0) state_ = State::DataEnd;
            continue;
        }
        // On false either pos has reached len or the state is Failed, so continue ends the loop.
        if (!gatherLine(data, len, pos)) continue;
        switch (state_) {
        case State::SizeLine: onSizeLine(body.size()); break;
        case State::DataEnd:
            // The chunk's data must be followed by its line ending and nothing else.
            state_ = line_.empty() ? State::SizeLine : State::Failed;
            break;
        case State::Trailer: onTrailerLine(); break;
        default: break;
        }
        line_.clear();
    }
    return pos;
}

} // namespace quicclient::client::detail
