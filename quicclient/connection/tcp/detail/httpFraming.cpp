#include "quicclient/connection/tcp/detail/httpFraming.h"

#include <algorithm>

#include "quicclient/connection/tcp/detail/boundedGrowth.h"
#include "quicclient/connection/tcp/detail/httpChunked.h"

namespace quicclient::client::detail {

namespace {

// Size of one read from the source; also the most a body is grown by before
// its bytes have arrived.
constexpr std::size_t READ_PIECE_BYTES = 16 * 1024;

enum class BodyFraming { None, Length, Chunked, UntilClose, Invalid };

struct BodyPlan {
    BodyFraming framing = BodyFraming::Invalid;
    std::size_t length = 0;
    FramingFailure failure = FramingFailure::BadFraming; // why, when Invalid
};

FramingFailure failureOfRead(long got)
{
    return got == 0 ? FramingFailure::ClosedEarly : FramingFailure::SourceFailed;
}

// Appends what the source gives to pending; the source's result.
long readMore(const ReadSome& read, std::string& pending)
{
    char piece[READ_PIECE_BYTES];
    const long got = read(piece, sizeof(piece));
    if (got > 0) pending.append(piece, static_cast<std::size_t>(std::min<long>(got, sizeof(piece))));
    return got;
}

// Reads heads until a final one, skipping interim 1xx responses. Leaves the
// final head in head (as text and parsed) and what followed it in pending.
FramingFailure readFinalHead(const ReadSome& read, std::size_t maxHeadBytes, std::string& pending,
                             std::string& head, HttpHead& fields)
{
    std::size_t headBytesSeen = 0; // interim heads count against the cap too
    for (;;) {
        std::size_t searchFrom = 0;
        std::size_t end;
        while ((end = pending.find(HEAD_END, searchFrom)) == std::string::npos) {
            if (headBytesSeen + pending.size() > maxHeadBytes) return FramingFailure::HeadTooLarge;
            searchFrom = pending.size() >= HEAD_END.size() ? pending.size() - (HEAD_END.size() - 1) : 0;
            const long got = readMore(read, pending);
            if (got <= 0) return failureOfRead(got);
        }
        headBytesSeen += end + HEAD_END.size();
        if (headBytesSeen > maxHeadBytes) return FramingFailure::HeadTooLarge;
        head.assign(pending, 0, end);
        pending.erase(0, end + HEAD_END.size());

        fields = HttpHead(head);
        const int status = fields.status();
        if (status < 100) return FramingFailure::NotHttp;
        if (status >= 200) return FramingFailure::None;
        // 101 would switch protocols, which we never ask for.
        if (status == 101) return FramingFailure::NotHttp;
    }
}

// Content-Length as the protocol reads it for framing: every value (repeated
// fields or a list) must be the same run of digits (BadFraming otherwise),
// and the count must not exceed cap (BodyTooLarge). (The response record
// reads the field more leniently, as its callers expect: see http11Parser.)
FramingFailure parseContentLength(const std::vector<std::string>& elements, std::size_t cap,
                                  std::size_t& length)
{
    if (elements.empty()) return FramingFailure::BadFraming;
    for (const std::string& element : elements) {
        if (element != elements.front()) return FramingFailure::BadFraming;
    }
    const std::string& digits = elements.front();
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return FramingFailure::BadFraming;
    std::size_t value = 0;
    for (char c : digits) {
        const auto digit = static_cast<std::size_t>(c - '0');
        if (value > (cap - std::min(cap, digit)) / 10) return FramingFailure::BodyTooLarge;
        value = value * 10 + digit;
        if (value > cap) return FramingFailure::BodyTooLarge;
    }
    length = value;
    return FramingFailure::None;
}

// How the body of a final response with this status and head is delimited.
BodyPlan planBody(const HttpHead& head, std::size_t maxBodyBytes)
{
    BodyPlan plan;
    if (head.status() == 204 || head.status() == 304) {
        plan.framing = BodyFraming::None; // never a body, whatever the head says
        return plan;
    }
    const std::vector<std::string> transferCodings = head.listElements("transfer-encoding");
    if (!transferCodings.empty()) {
        // Transfer-Encoding overrides Content-Length. Only "chunked" alone is
        // spoken here; the request never offers other transfer codings.
        if (transferCodings.size() == 1 && transferCodings.front() == "chunked")
            plan.framing = BodyFraming::Chunked;
        return plan;
    }
    if (!head.values("content-length").empty()) {
        plan.failure = parseContentLength(head.listElements("content-length"), maxBodyBytes, plan.length);
        if (plan.failure == FramingFailure::None) plan.framing = BodyFraming::Length;
        return plan;
    }
    plan.framing = BodyFraming::UntilClose;
    return plan;
}

// The declared length is at most the cap, and the body grows towards it as
// bytes arrive, so a server that overstates its length costs only what it
// sent. On failure the body holds exactly the bytes that arrived.
FramingFailure readLengthBody(const ReadSome& read, std::size_t length, std::string& pending,
                              std::string& body)
{
    body = std::move(pending);
    if (body.size() >= length) {
        body.resize(length); // anything after belongs to no request of ours
        return FramingFailure::None;
    }
    while (body.size() < length) {
        const std::size_t have = body.size();
        const std::size_t want = std::min(length - have, READ_PIECE_BYTES);
        growWithin(body, have + want, length);
        body.resize(have + want);
        const long got = read(&body[have], want);
        body.resize(have + static_cast<std::size_t>(std::clamp<long>(got, 0, static_cast<long>(want))));
        if (got <= 0) return failureOfRead(got); // cut short: closed, failed or timed out
    }
    return FramingFailure::None;
}

FramingFailure readChunkedBody(const ReadSome& read, const FramingLimits& limits, std::string& pending,
                               std::string& body)
{
    ChunkedDecoder decoder(limits.maxBodyBytes, limits.maxChunkLineBytes, limits.maxHeadBytes);
    body.clear();
    decoder.feed(pending.data(), pending.size(), body);
    pending.clear();
    while (!decoder.done()) {
        if (decoder.failed())
            return decoder.exceededCap() ? FramingFailure::BodyTooLarge : FramingFailure::BadFraming;
        const long got = readMore(read, pending);
        if (got <= 0) return failureOfRead(got);
        decoder.feed(pending.data(), pending.size(), body);
        pending.clear();
    }
    return FramingFailure::None;
}

FramingFailure readBodyUntilClose(const ReadSome& read, std::size_t maxBodyBytes, std::string& pending,
                                  std::string& body)
{
    body.clear();
    if (!appendWithin(body, pending.data(), pending.size(), maxBodyBytes))
        return FramingFailure::BodyTooLarge;
    pending = std::string();
    char piece[READ_PIECE_BYTES];
    for (;;) {
        const long got = read(piece, sizeof(piece));
        if (got == 0) return FramingFailure::None;
        if (got < 0) return FramingFailure::SourceFailed;
        const auto bytes = static_cast<std::size_t>(std::min<long>(got, sizeof(piece)));
        if (!appendWithin(body, piece, bytes, maxBodyBytes)) return FramingFailure::BodyTooLarge;
    }
}

FramingFailure readResponse(const ReadSome& read, const FramingLimits& limits, FramedResponse& out)
{
    std::string pending;
    const FramingFailure headFailure =
        readFinalHead(read, limits.maxHeadBytes, pending, out.head, out.fields);
    if (headFailure != FramingFailure::None) return headFailure;

    const BodyPlan plan = planBody(out.fields, limits.maxBodyBytes);
    switch (plan.framing) {
    case BodyFraming::None: out.body.clear(); return FramingFailure::None;
    case BodyFraming::Length: return readLengthBody(read, plan.length, pending, out.body);
    case BodyFraming::Chunked: return readChunkedBody(read, limits, pending, out.body);
    case BodyFraming::UntilClose: return readBodyUntilClose(read, limits.maxBodyBytes, pending, out.body);
    case BodyFraming::Invalid: break;
    }
    return plan.failure;
}

} // namespace

bool readFramedResponse(const ReadSome& read, const FramingLimits& limits, FramedResponse& out)
{
    out.failure = readResponse(read, limits, out);
    return out.failure == FramingFailure::None;
}

} // namespace quicclient::client::detail
