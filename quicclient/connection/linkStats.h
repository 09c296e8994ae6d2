#pragma once

// LinkStats: what the transport knows of the path to the server, for an app
// that adapts to the link (an encoder's bit rate, a frame's size). Read from
// the connection's QUIC_STATISTICS_V2 and, where msquic has no field (the
// delivery-rate estimate, bytes in flight), from our transport's link
// estimate; a transport without it leaves those two at 0.

#include <msquic.h>

#include <cstdint>

#include "quicclient/export.h"

namespace quicclient::client {

struct LinkStats {
    uint64_t rttUs = 0;         // smoothed round-trip time
    uint64_t minRttUs = 0;      // smallest round trip seen
    uint64_t rttVarianceUs = 0; // how much round trips vary around the smoothed one
    // The rate at which the server acknowledged our bytes, sampled by the
    // congestion controller: about what the link carries while the client
    // sends as fast as it may; below that when the app sends less.
    uint64_t bandwidthEstimateBitsPerSecond = 0;
    uint64_t congestionWindowBytes = 0;
    uint64_t bytesInFlight = 0; // sent, neither acknowledged nor declared lost
    uint64_t packetsSent = 0;
    // Packets suspected lost (our transport counts loss episodes and probe
    // timeouts: a lower bound).
    uint64_t packetsLost = 0;
    uint64_t bytesSent = 0;     // UDP payload bytes, every packet
    uint64_t bytesReceived = 0; // UDP payload bytes, every packet
    uint32_t pathMtu = 0;       // largest UDP payload the path carries
};

// The statistics of a connection handle; zeros when it cannot tell (no
// handle, a transport that refuses the query).
NALO_EXPORT LinkStats readLinkStats(const QUIC_API_TABLE* api, HQUIC connection);

} // namespace quicclient::client
