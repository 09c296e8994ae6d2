#include "datagramEcho.h"

#include "channelNames.h"
#include "echoConnection.h"

#include <memory>
#include <new>
#include <string>

namespace nalo::tools {

namespace {

// One echo: the descriptor and the private copy it points to. The API lends
// the bytes to the transport until the send's final state.
struct EchoBlock {
    QUIC_BUFFER buffer{};
    std::unique_ptr<uint8_t[]> bytes;
    std::string channel;
};

std::string channelOf(const QUIC_BUFFER& datagram)
{
    if (datagram.Length >= kChannelNameBytes && isChannelName(datagram.Buffer))
        return std::string(reinterpret_cast<const char*>(datagram.Buffer), kChannelNameBytes);
    return DatagramEcho::DATAGRAM_LABEL;
}

} // namespace

const char* const DatagramEcho::DATAGRAM_LABEL = "datagram";

void DatagramEcho::onReceived(ServerShared& shared, EchoConnection& connection, const QUIC_BUFFER& datagram)
{
    const std::string channel = channelOf(datagram);
    shared.stats.addIn(channel, datagram.Length);
    connection.countIn(channel, datagram.Length);
    if (shared.onPayload) {
        // The name is the datagram's announcement: the observer sees what follows.
        const size_t skip = channel == DATAGRAM_LABEL ? 0 : kChannelNameBytes;
        shared.onPayload(connection.id(), channel, datagram.Buffer + skip, datagram.Length - skip);
    }
    auto* block = new (std::nothrow) EchoBlock;
    if (block == nullptr) return; // no memory for the echo: it is lost, as datagrams may be
    block->bytes.reset(new (std::nothrow) uint8_t[datagram.Length ? datagram.Length : 1]);
    if (!block->bytes) {
        delete block;
        return;
    }
    std::copy(datagram.Buffer, datagram.Buffer + datagram.Length, block->bytes.get());
    block->buffer = QUIC_BUFFER{datagram.Length, block->bytes.get()};
    block->channel = channel;
    const QUIC_STATUS status =
        shared.api->DatagramSend(connection.handle(), &block->buffer, 1, QUIC_SEND_FLAG_NONE, block);
    if (QUIC_FAILED(status)) delete block; // the client takes no datagrams, or not this long
}

void DatagramEcho::onSendState(ServerShared& shared, EchoConnection& connection, void* clientContext,
                               QUIC_DATAGRAM_SEND_STATE state)
{
    auto* block = static_cast<EchoBlock*>(clientContext);
    if (block == nullptr) return;
    if (state == QUIC_DATAGRAM_SEND_SENT) {
        shared.stats.addOut(block->channel, block->buffer.Length);
        connection.countOut(block->channel, block->buffer.Length);
    }
    if (QUIC_DATAGRAM_SEND_STATE_IS_FINAL(state)) delete block;
}

} // namespace nalo::tools
