#include "echoStream.h"

#include "channelNames.h"
#include "echoConnection.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace nalo::tools {

namespace {

// The echo of a slow reader piles up in the transport. A client that sends
// without reading its echo for this long is misbehaving; past this bound the
// stream is aborted rather than letting one peer grow the server's memory
// without limit. Far above what a paced media channel ever has in flight.
constexpr uint64_t kMaxPendingEchoBytes = 64ull * 1024 * 1024;

// The motion channel's echo goes ahead of the other channels' (as the
// client's sends do): above the default priority, so a transport that keeps
// its queue short never holds it behind video.
constexpr uint16_t kImuEchoPriority = 0xC000;

// One echo send: the descriptor and the private copy it points to. It belongs
// to the transport from StreamSend until that send's SEND_COMPLETE.
struct SendBlock {
    QUIC_BUFFER buffer{};
    std::unique_ptr<uint8_t[]> bytes;
};

} // namespace

const char* const EchoStream::PER_SEND_LABEL = "per-send";

EchoStream::EchoStream(ServerShared& shared, EchoConnection& connection, HQUIC stream)
    : shared_(shared), connection_(connection), stream_(shared.api->StreamClose, stream)
{
    ++shared_.liveStreams;
}

EchoStream::~EchoStream()
{
    --shared_.liveStreams;
}

QUIC_STATUS QUIC_API EchoStream::onStreamEvent(HQUIC, void* context, QUIC_STREAM_EVENT* event)
{
    auto* self = static_cast<EchoStream*>(context);
    self->handle(event);
    if (event->Type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE) delete self; // last event of the handle
    return QUIC_STATUS_SUCCESS;
}

void EchoStream::handle(QUIC_STREAM_EVENT* event)
{
    switch (event->Type) {
    case QUIC_STREAM_EVENT_RECEIVE: receive(event->RECEIVE.Buffers, event->RECEIVE.BufferCount); break;
    case QUIC_STREAM_EVENT_SEND_COMPLETE: {
        std::unique_ptr<SendBlock> block(static_cast<SendBlock*>(event->SEND_COMPLETE.ClientContext));
        if (block) {
            pendingBlocks_.erase(block.get());
            pendingEchoBytes_ -= block->buffer.Length;
        }
        break;
    }
    case QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN:
        if (!classified_) classify(head_.data(), headLength_);
        answerFin();
        break;
    case QUIC_STREAM_EVENT_PEER_SEND_ABORTED:
        abort(QUIC_STREAM_SHUTDOWN_FLAG_ABORT, "peer aborted its sending");
        break;
    case QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED:
        abort(QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND, "peer stopped reading");
        break;
    case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE:
        if (event->SHUTDOWN_COMPLETE.AppCloseInProgress)
            stream_.release(); // the close in progress is the last word on the handle
        else
            stream_.reset();
        // Nothing follows the last event, so sends never completed (a peer
        // that vanished) can no longer be touched by the transport.
        for (void* block : pendingBlocks_) delete static_cast<SendBlock*>(block);
        pendingBlocks_.clear();
        break;
    default: break;
    }
}

void EchoStream::receive(const QUIC_BUFFER* buffers, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* data = buffers[i].Buffer;
        size_t length = buffers[i].Length;
        if (!classified_) {
            const size_t take = std::min(length, head_.size() - headLength_);
            std::memcpy(head_.data() + headLength_, data, take);
            headLength_ += take;
            data += take;
            length -= take;
            if (headLength_ < head_.size()) continue;
            classify(head_.data(), headLength_);
        }
        if (length != 0) take(data, length);
    }
}

// Decides what the stream is from its first bytes: a channel announcement is
// swallowed, anything else is payload of a per-send stream and echoed.
void EchoStream::classify(const uint8_t* head, size_t length)
{
    classified_ = true;
    if (length == head_.size() && isChannelName(head)) {
        channel_.assign(reinterpret_cast<const char*>(head), length);
        connection_.noteChannel(channel_);
        if (channel_ == "imu_") {
            const uint16_t priority = kImuEchoPriority;
            shared_.api->SetParam(stream_.get(), QUIC_PARAM_STREAM_PRIORITY, sizeof priority, &priority);
        }
        return;
    }
    channel_ = PER_SEND_LABEL;
    if (length != 0) take(head, length);
}

// Payload received (after any announcement): counted, shown to the observer,
// echoed.
void EchoStream::take(const uint8_t* data, size_t length)
{
    shared_.stats.addIn(channel_, length);
    connection_.countIn(channel_, length);
    if (shared_.onPayload) shared_.onPayload(connection_.id(), channel_, data, length);
    echo(data, length);
}

void EchoStream::echo(const uint8_t* data, size_t length)
{
    if (!sendOpen_) return;
    if (pendingEchoBytes_ + length > kMaxPendingEchoBytes) {
        abort(QUIC_STREAM_SHUTDOWN_FLAG_ABORT, "echo backlog over its bound (peer not reading)");
        return;
    }
    auto block = std::make_unique<SendBlock>();
    block->bytes.reset(new uint8_t[length]);
    std::memcpy(block->bytes.get(), data, length);
    block->buffer.Buffer = block->bytes.get();
    block->buffer.Length = static_cast<uint32_t>(length); // one receive buffer never exceeds 32 bits
    pendingBlocks_.insert(block.get());
    const QUIC_STATUS status =
        shared_.api->StreamSend(stream_.get(), &block->buffer, 1, QUIC_SEND_FLAG_NONE, block.get());
    if (QUIC_FAILED(status)) {
        pendingBlocks_.erase(block.get());
        sendOpen_ = false; // the block stays ours and is freed here
        shared_.log.line("stream send refused (status " + std::to_string(status) + "); echo stopped");
        return;
    }
    block.release(); // now the transport's until SEND_COMPLETE
    pendingEchoBytes_ += length;
    shared_.stats.addOut(channel_, length);
    connection_.countOut(channel_, length);
}

void EchoStream::answerFin()
{
    if (!sendOpen_) return;
    sendOpen_ = false;
    const QUIC_STATUS status =
        shared_.api->StreamSend(stream_.get(), nullptr, 0, QUIC_SEND_FLAG_FIN, nullptr);
    if (QUIC_FAILED(status)) {
        shared_.api->StreamShutdown(stream_.get(), QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
    }
}

void EchoStream::abort(QUIC_STREAM_SHUTDOWN_FLAGS flags, const char* why)
{
    sendOpen_ = false;
    shared_.log.line(std::string("stream ") + (channel_.empty() ? "(unclassified)" : channel_) + ": " + why);
    shared_.api->StreamShutdown(stream_.get(), flags, 0);
}

} // namespace nalo::tools
