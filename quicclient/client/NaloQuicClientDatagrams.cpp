// NaloQuicClient: which channels go as datagrams (setChannelDelivery) and
// which delivery a channel uses now.

#include "quicclient/client/NaloQuicClient.h"

#include <cstring>

namespace quicclient::client {

namespace {
// A datagram starts with the channel's name: names of this length only.
constexpr size_t kChannelNameBytes = 4;
} // namespace

NaloQuicClient* NaloQuicClient::setChannelDelivery(const char* _channelName, ChannelDelivery _delivery)
{
    const std::string channel = _channelName != nullptr ? _channelName : "";
    if (_delivery == ChannelDelivery::Datagram && channel.size() != kChannelNameBytes) {
        internalLogWAddr("setChannelDelivery refused: datagrams need a 4-byte channel name, not [" + channel +
                         "]");
        return this;
    }
    std::lock_guard<std::mutex> lock(currentMutex_);
    deliveries_[channel] = _delivery;
    return this;
}

ChannelDeliveries NaloQuicClient::deliveries()
{
    std::lock_guard<std::mutex> lock(currentMutex_);
    return deliveries_;
}

ChannelDelivery NaloQuicClient::channelDelivery(const char* _channelName)
{
    std::shared_ptr<NaloQuicConnection> connection = current();
    if (!connection) {
        return ChannelDelivery::Stream;
    }
    return connection->deliveryInUse(Channel(_channelName != nullptr ? _channelName : ""));
}

} // namespace quicclient::client
