// One content-service exchange on an accepted connection: read the request
// header and the body it declares (bounded), answer "rqcl" with the content
// list, close anything else without answer. Apart from the socket so that it
// can be driven by any byte stream.
#pragma once

#include "tcpAcceptLoop.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace nalo::tools {

// The content-list request has no body. Bodies of other requests are read
// and dropped, but never more than this: the size field comes from the peer.
constexpr uint32_t kMaxContentRequestBody = 64 * 1024;

struct ContentRequestOutcome {
    bool answered = false; // a content list was sent
    std::string note;      // what happened, for the server's log
};

ContentRequestOutcome serveContentRequest(const TcpPeer& peer, const std::string& contentList,
                                          std::chrono::milliseconds ioTimeout);

} // namespace nalo::tools
