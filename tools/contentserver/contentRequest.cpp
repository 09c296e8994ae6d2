/*
 * Runs a single request through header, body and answer in strict order, and returns at the first
 * step that fails with a note saying which. The connection is left open here; closing it is the
 * job of whoever accepted it.
 */
#include "contentRequest.h"

#include "contentPackets.h"

#include <array>
#include <vector>

namespace nalo::tools {

ContentRequestOutcome serveContentRequest(const TcpPeer& peer, const std::string& contentList,
                                          std::chrono::milliseconds ioTimeout)
{
    ContentRequestOutcome out;
    std::array<uint8_t, CONTENT_HEADER_SIZE> headerBytes{};
    if (!peer.readExact(headerBytes.data(), headerBytes.size(), ioTimeout)) {
        out.note = "connection closed before a whole request header arrived";
        return out;
    }
    const ContentRequestHeader header = parseContentHeader(headerBytes);
    // Checked before the vector below is sized, so the peer's number cannot force a large
    // allocation: 65536 is accepted, 65537 dropped.
    if (header.bodySize > kMaxContentRequestBody) {
        out.note = "request \"" + header.tag + "\" declares a body of " + std::to_string(header.bodySize) +
                   " bytes; dropped";
        return out;
    }
    std::vector<uint8_t> body(header.bodySize);
    // The body is consumed before the tag is looked at, so unserved requests are read in full too.
    // With a body size of 0 this succeeds without waiting.
    if (!peer.readExact(body.data(), body.size(), ioTimeout)) {
        out.note = "request \"" + header.tag + "\" cut short; dropped";
        return out;
    }
    if (header.tag != "rqcl") {
        out.note = "request \"" + header.tag + "\" is not served; closed without answer";
        return out;
    }
    const std::vector<uint8_t> answer = makeContentListAnswer(contentList, header.serviceId);
    if (!peer.writeAll(answer.data(), answer.size(), ioTimeout)) {
        out.note = "sending the content list failed";
        return out;
    }
    out.answered = true;
    out.note = "answered rqcl with rscl, " + std::to_string(contentList.size()) + " bytes of content list";
    return out;
}

} // namespace nalo::tools
