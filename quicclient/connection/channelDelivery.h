#pragma once

// ChannelDelivery: how a channel's sends travel. Stream (the default) is the
// channel's ordered, reliable stream, announced by its name. Datagram sends
// each send as one QUIC DATAGRAM frame (RFC 9221) holding the channel's
// 4-byte name and the payload: nothing waits behind a lost packet and
// nothing is resent, which suits samples that are stale a few milliseconds
// later ("imu_"). The channel's stream still opens as always; while the
// server takes no datagrams (or before it has said so) the channel sends on
// that stream instead.

#include <map>
#include <string>

namespace quicclient::client {

enum class ChannelDelivery {
    Stream,
    Datagram,
};

// "stream" or "datagram": for logs and tools.
inline const char* channelDeliveryName(ChannelDelivery delivery)
{
    return delivery == ChannelDelivery::Datagram ? "datagram" : "stream";
}

// The deliveries asked for, by channel name; a channel not listed uses
// its stream.
using ChannelDeliveries = std::map<std::string, ChannelDelivery>;

} // namespace quicclient::client
