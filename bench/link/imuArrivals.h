// When each "imu_" sample reached the media server, seen through the
// server's payload observer. Every sample carries its send time from the
// steady clock, and the client, the link emulator and the server share one
// process, so arrival minus send time is the upstream one-way delay.
#pragma once

#include "tools/mediaserver/mediaServer.h"
#include "tools/quicclient/imuSample.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace nalo::bench {

struct ImuArrival {
    tools::ImuStamp stamp;
    uint64_t arrivedNs = 0;
};

class ImuArrivalLog {
public:
    // For MediaServerOptions::onPayload; the log must outlive the server.
    tools::PayloadObserver observer();
    // Forgets what was seen so far (before the session to be timed).
    void clear();
    // The arrivals since the last clear, in the order they were seen.
    std::vector<ImuArrival> arrivals() const;

private:
    void add(uint64_t connectionId, const uint8_t* data, size_t length);

    mutable std::mutex mutex_;
    std::map<uint64_t, tools::ImuSampleSplitter> streams_; // one imu_ stream per connection
    std::vector<ImuArrival> arrivals_;
};

} // namespace nalo::bench
