#include "quicclient/connection/detail/connectionHandle.h"

#include <algorithm>
#include <utility>

#include "quicclient/connection/quicStream.h"

namespace quicclient::client::detail {

namespace {

// Expired stream records are dropped when the record list reaches this size,
// and then whenever it doubles: per-send streams come and go constantly.
constexpr size_t kMinStreamRecordsBeforePrune = 64;
// The application error code a refused server stream is reset and stopped
// with: the client reads nothing a server opens.
constexpr QUIC_UINT62 kRefusedPeerStreamCode = 0;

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

void ConnectionHandle::refusePeerStream(HQUIC stream)
{
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        refusedPeerStreams_.insert(stream);
    }
    msQuic_->SetCallbackHandler(stream, reinterpret_cast<void*>(&RefusedPeerStreamCallback), this);
    msQuic_->StreamShutdown(stream, QUIC_STREAM_SHUTDOWN_FLAG_ABORT, kRefusedPeerStreamCode);
}

QUIC_STATUS QUIC_API ConnectionHandle::RefusedPeerStreamCallback(HQUIC stream, void* context,
                                                                 QUIC_STREAM_EVENT* event)
{
    // Received bytes are consumed by returning. The handle's last event
    // closes it, unless closeStreamHandles took it first (and closes it).
    if (event->Type != QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE) {
        return QUIC_STATUS_SUCCESS;
    }
    auto* owner = static_cast<ConnectionHandle*>(context);
    const QUIC_API_TABLE* msQuic = owner->msQuic_;
    bool mine = false;
    {
        std::lock_guard<std::mutex> lock(owner->streamsMutex_);
        mine = owner->refusedPeerStreams_.erase(stream) > 0;
    }
    if (mine && !event->SHUTDOWN_COMPLETE.AppCloseInProgress) {
        msQuic->StreamClose(stream);
    }
    return QUIC_STATUS_SUCCESS;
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
    std::unordered_set<HQUIC> refused;
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        refused.swap(refusedPeerStreams_);
    }
    for (HQUIC stream : refused) {
        msQuic_->StreamClose(stream);
    }
}

} // namespace quicclient::client::detail
