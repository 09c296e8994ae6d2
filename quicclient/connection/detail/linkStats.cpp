/*
 * Takes a snapshot of a connection's transport statistics with two independent queries, the
 * general statistics and the link estimate. Each fills its own fields, so a failed query leaves
 * those at their defaults and the caller gets a partial result instead of an error.
 */
#include "quicclient/connection/linkStats.h"

#include "nalo/quicExtensions.h"

namespace quicclient::client {

LinkStats readLinkStats(const QUIC_API_TABLE* api, HQUIC connection)
{
    LinkStats out;
    if (api == nullptr || api->GetParam == nullptr || connection == nullptr) {
        return out;
    }
    QUIC_STATISTICS_V2 v2{};
    // In and out: the buffer's size going in, the bytes filled coming back.
    uint32_t length = sizeof v2;
    if (QUIC_SUCCEEDED(api->GetParam(connection, QUIC_PARAM_CONN_STATISTICS_V2, &length, &v2))) {
        out.rttUs = v2.Rtt;
        out.minRttUs = v2.MinRtt;
        // Older transports fill less of the structure and say so in length.
        if (length >= QUIC_STATISTICS_V2_SIZE_4) {
            out.rttVarianceUs = v2.RttVariance;
        }
        out.congestionWindowBytes = v2.SendCongestionWindow;
        out.packetsSent = v2.SendTotalPackets;
        out.packetsLost = v2.SendSuspectedLostPackets;
        out.bytesSent = v2.SendTotalBytes;
        out.bytesReceived = v2.RecvTotalBytes;
        out.pathMtu = v2.SendPathMtu;
    }
    NALO_LINK_ESTIMATE estimate{};
    // Set again because the first query may have changed it.
    length = sizeof estimate;
    if (QUIC_SUCCEEDED(api->GetParam(connection, QUIC_PARAM_CONN_NALO_LINK_ESTIMATE, &length, &estimate))) {
        out.bandwidthEstimateBitsPerSecond = estimate.DeliveryRateBitsPerSecond;
        out.bytesInFlight = estimate.BytesInFlight;
    }
    return out;
}

} // namespace quicclient::client
