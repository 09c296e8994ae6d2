// NaloQuicConnection: what its channel streams report for the client's target
// rate, and the link estimate read from the transport's statistics.
#include "quicclient/connection/linkStats.h"
#include "quicclient/connection/naloQuicConnection.h"

namespace quicclient::client {

namespace {

constexpr double kMicrosecondsPerSecond = 1e6;

// What the path is estimated to deliver, in bits per second: the delivery
// rate the server acknowledged our bytes at (linkStats' bandwidth estimate),
// which follows a link whose rate falls within a few round trips; where the
// transport has none yet (or cannot tell), the congestion window carried once
// per smoothed RTT, which stays high while a buffer fills. Nothing before an
// RTT sample.
std::optional<uint64_t> linkEstimate(const QUIC_API_TABLE* api, HQUIC connection)
{
    const LinkStats link = readLinkStats(api, connection);
    if (link.bandwidthEstimateBitsPerSecond != 0) {
        return link.bandwidthEstimateBitsPerSecond;
    }
    if (link.rttUs == 0) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(double(link.congestionWindowBytes) * 8.0 * kMicrosecondsPerSecond /
                                 double(link.rttUs));
}

} // namespace

void NaloQuicConnection::attachTargetRate(std::shared_ptr<TargetRate> targetRate)
{
    std::lock_guard<std::mutex> lock(mutex_);
    targetRate_ = std::move(targetRate);
}

SendCompleteHook NaloQuicConnection::sendCompleteHook(HQUIC connection)
{
    std::shared_ptr<TargetRate> targetRate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        targetRate = targetRate_;
    }
    if (!targetRate || connection == nullptr) {
        return {};
    }
    // The connection's handle outlives every event of its streams, where the
    // hook runs: the raw handle is valid whenever it is called.
    const QUIC_API_TABLE* api = msQuic_;
    return [targetRate, api, connection](const std::string& channel, uint64_t bytes) {
        targetRate->onSendCompleted(channel, bytes,
                                    [api, connection] { return linkEstimate(api, connection); });
    };
}

} // namespace quicclient::client
