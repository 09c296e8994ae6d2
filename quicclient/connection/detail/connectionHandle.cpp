#include "quicclient/connection/detail/connectionHandle.h"

#include <algorithm>
#include <utility>

#include "quicclient/connection/quicStream.h"

namespace quicclient::client::detail {

namespace {

// Expired stream records are dropped when the record list reaches this size,
// and then whenever it doubles: per-send streams come and go constantly.
constexpr size_t kMinStreamRecordsBeforePrune = 64;

} // namespace

ConnectionHandle::ConnectionHandle(const QUIC_API_TABLE* msQuic, HQUIC handle)
    : msQuic_(msQuic), handle_(handle), pruneStreamsAt_(kMinStreamRecordsBeforePrune)
{}

ConnectionHandle::~ConnectionHandle()
{
    closeStreamHandles();
    msQuic_->ConnectionClose(handle_);
    // Streams that began while the close was under way; nothing reaches them
    // after the close, so they are closed here if they did not close themselves.
    closeStreamHandles();
}

void ConnectionHandle::trackStream(const std::shared_ptr<QuicStream>& stream)
{
    std::lock_guard<std::mutex> lock(streamsMutex_);
    if (streams_.size() >= pruneStreamsAt_) {
        streams_.erase(
            std::remove_if(streams_.begin(), streams_.end(),
                           [](const std::weak_ptr<QuicStream>& record) { return record.expired(); }),
            streams_.end());
        pruneStreamsAt_ = std::max(kMinStreamRecordsBeforePrune, 2 * streams_.size());
    }
    streams_.push_back(stream);
}

void ConnectionHandle::closeStreamHandles()
{
    std::vector<std::shared_ptr<QuicStream>> alive;
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        for (const auto& record : streams_) {
            if (auto stream = record.lock()) {
                alive.push_back(std::move(stream));
            }
        }
        streams_.clear();
    }
    for (const auto& stream : alive) {
        stream->detachFromConnection();
    }
}

} // namespace quicclient::client::detail
