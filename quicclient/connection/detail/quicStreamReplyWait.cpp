// QuicStream, the end of a VV request's wait for its reply: the reply is
// told once, by whichever comes first, the transport (delivered, reset, cut
// at the accumulation bound, the stream ended) or the reply wait
// (ReplyWatch) reporting it overdue and aborting the stream.

#include <string>

#include "quicclient/connection/quicStream.h"

namespace quicclient::client {

bool QuicStream::endReply()
{
    Reply expected = Reply::Awaited;
    if (reply_.compare_exchange_strong(expected, Reply::Ended)) {
        return true;
    }
    return expected != Reply::Overdue;
}

void QuicStream::onReplyOverdue(std::chrono::milliseconds bound)
{
    Reply expected = Reply::Awaited;
    if (!vvMode || !opened.load() || !reply_.compare_exchange_strong(expected, Reply::Overdue)) {
        return;
    }
    const HQUIC handle = Stream.load();
    // Blocks of the request the transport has not completed: the request
    // itself never went out (no stream or flow-control credit from the
    // server), so no reply could have come.
    bool requestUnsent = false;
    {
        std::lock_guard<std::mutex> lock(handlesMutex_);
        for (const auto& entry : outstandingSends_) {
            if (entry.second.handle == handle) {
                requestUnsent = true;
                break;
            }
        }
    }
    discardReceived_.store(true);
    opened.store(false);
    shutdownHandle(handle, QUIC_STREAM_SHUTDOWN_FLAG_ABORT);
    const std::string within = " within " + std::to_string(bound.count()) + " ms; the stream was aborted";
    reportFailure(requestUnsent ? "the server never granted credit for " + failureSubject() + within
                                : "the server never finished its reply to " + failureSubject() + within);
}

} // namespace quicclient::client
