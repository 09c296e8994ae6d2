// NaloQuicConnection, datagram half: the channels asked to go as datagrams
// (ChannelDelivery::Datagram), what the server allows, one DATAGRAM frame
// per send (the channel's name, then the payload) and the received ones
// routed to their channel's callback by the name they start with.

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "quicclient/connection/detail/connectionHandle.h"
#include "quicclient/connection/naloQuicConnection.h"

namespace quicclient::client {

namespace {

// The bytes a datagram spends on its channel's name.
constexpr uint32_t kChannelNameBytes = 4;

// One datagram send: the descriptor, the copy it points to and the channel's
// backlog share, lent to the transport from DatagramSend until the send's
// final state.
struct DatagramBlock {
    QUIC_BUFFER buffer{};
    std::unique_ptr<uint8_t[]> bytes;
    ChannelBacklog::Reservation reservation;
};

} // namespace

void NaloQuicConnection::setChannelDeliveries(ChannelDeliveries deliveries)
{
    std::lock_guard<std::mutex> lock(mutex_);
    deliveries_ = std::move(deliveries);
}

bool NaloQuicConnection::wantsDatagrams() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : deliveries_) {
        if (entry.second == ChannelDelivery::Datagram) {
            return true;
        }
    }
    return false;
}

ChannelDelivery NaloQuicConnection::deliveryInUse(const Channel& channel) const
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = deliveries_.find(channel.name());
        if (found == deliveries_.end() || found->second != ChannelDelivery::Datagram) {
            return ChannelDelivery::Stream;
        }
    }
    return datagramsAllowed_.load() ? ChannelDelivery::Datagram : ChannelDelivery::Stream;
}

void NaloQuicConnection::enableDatagramReceive(HQUIC handle)
{
    const BOOLEAN on = TRUE;
    const QUIC_STATUS status =
        msQuic_->SetParam(handle, QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED, sizeof on, &on);
    if (QUIC_FAILED(status)) {
        // The server will send none; the channels keep their streams.
        char line[96];
        std::snprintf(line, sizeof line, "datagrams not enabled (status %u): channels use their streams",
                      static_cast<unsigned>(status));
        internalLog(line);
    }
}

void NaloQuicConnection::onDatagramStateChanged(const QUIC_CONNECTION_EVENT& event)
{
    if (!wantsDatagrams()) {
        return; // nothing asked for datagrams: the event changes nothing
    }
    const bool allowed = event.DATAGRAM_STATE_CHANGED.SendEnabled != FALSE;
    datagramMaxLength_.store(event.DATAGRAM_STATE_CHANGED.MaxSendLength);
    if (allowed != datagramsAllowed_.exchange(allowed)) {
        char line[96];
        std::snprintf(line, sizeof line, "datagrams %s, up to %u bytes each",
                      allowed ? "allowed" : "not allowed",
                      static_cast<unsigned>(event.DATAGRAM_STATE_CHANGED.MaxSendLength));
        internalLog(line);
    }
}

void NaloQuicConnection::onDatagramReceived(const QUIC_CONNECTION_EVENT& event)
{
    const QUIC_BUFFER* datagram = event.DATAGRAM_RECEIVED.Buffer;
    if (datagram == nullptr || datagram->Length < kChannelNameBytes) {
        internalLog("datagram without a channel name dropped");
        return;
    }
    const std::string name(reinterpret_cast<const char*>(datagram->Buffer), kChannelNameBytes);
    auto found = callbackMap_.find(name);
    if (found == callbackMap_.end() || !found->second) {
        internalLog("No callback for channel [" + name + "], datagram dropped");
        return;
    }
    // The callback may write into what it is given: hand it a copy, as the
    // event's bytes belong to the transport.
    std::vector<unsigned char> payload(datagram->Buffer + kChannelNameBytes,
                                       datagram->Buffer + datagram->Length);
    found->second(payload.data(), static_cast<unsigned long>(payload.size()));
}

void NaloQuicConnection::onDatagramSendStateChanged(const QUIC_CONNECTION_EVENT& event)
{
    if (QUIC_DATAGRAM_SEND_STATE_IS_FINAL(event.DATAGRAM_SEND_STATE_CHANGED.State)) {
        delete static_cast<DatagramBlock*>(event.DATAGRAM_SEND_STATE_CHANGED.ClientContext);
    }
}

CallResult NaloQuicConnection::sendAsDatagram(const uint8_t* data, uint32_t size, const Channel& channel)
{
    if (channel.announcement().size() != kChannelNameBytes) {
        return CallResult::refused(Refusal::ChannelNotOpen); // only 4-byte names are ever set to datagrams
    }
    const uint32_t limit = datagramMaxLength_.load();
    if (size > limit || limit - size < kChannelNameBytes) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "send refused: %s datagram of %u bytes (with its name %llu) exceeds the path's %u",
                      channel.name().c_str(), size, static_cast<unsigned long long>(size) + kChannelNameBytes,
                      limit);
        internalLog(line);
        return CallResult::refused(Refusal::TooLarge);
    }
    const std::shared_ptr<detail::ConnectionHandle> handle = handleForCall();
    if (!handle) {
        return CallResult::refused(Refusal::ConnectionClosed);
    }
    ChannelBacklog::Reservation reservation;
    if (CallResult refused = reserveBacklog(channel, size, reservation); !refused.ok()) {
        return refused;
    }
    std::unique_ptr<DatagramBlock> block(new (std::nothrow) DatagramBlock);
    const uint32_t length = size + kChannelNameBytes;
    if (block) {
        block->bytes.reset(new (std::nothrow) uint8_t[length]);
    }
    if (!block || !block->bytes) {
        return CallResult::refused(Refusal::TransportRefused, QUIC_STATUS_OUT_OF_MEMORY);
    }
    std::memcpy(block->bytes.get(), channel.announcement().data(), kChannelNameBytes);
    if (size > 0) {
        std::memcpy(block->bytes.get() + kChannelNameBytes, data, size);
    }
    block->buffer = QUIC_BUFFER{length, block->bytes.get()};
    block->reservation = std::move(reservation);
    const QUIC_STATUS status =
        msQuic_->DatagramSend(handle->get(), &block->buffer, 1, QUIC_SEND_FLAG_NONE, block.get());
    if (QUIC_FAILED(status)) {
        return CallResult::fromStatus(status);
    }
    block.release(); // the transport's until the send's final state
    return CallResult::accepted(status);
}

} // namespace quicclient::client
