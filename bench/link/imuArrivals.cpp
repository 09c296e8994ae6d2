/*
 * Stamps imu_ payload on arrival and records its samples; one mutex guards both containers, so
 * callbacks may overlap with clear() and arrivals().
 */
#include "bench/link/imuArrivals.h"

namespace nalo::bench {

tools::PayloadObserver ImuArrivalLog::observer()
{
    return [this](uint64_t connectionId, const std::string& channel, const uint8_t* data, size_t length) {
        if (channel == "imu_") add(connectionId, data, length);
    };
}

void ImuArrivalLog::add(uint64_t connectionId, const uint8_t* data, size_t length)
{
    // Read before locking, so waiting for the mutex does not count as link delay. Samples reported
    // by one call share this time.
    const uint64_t now = tools::imuClockNs();
    std::lock_guard<std::mutex> lock(mutex_);
    streams_[connectionId].feed(data, length, [&](const tools::ImuStamp& stamp) {
        arrivals_.push_back({stamp, now});
    });
}

void ImuArrivalLog::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.clear();
    arrivals_.clear();
}

std::vector<ImuArrival> ImuArrivalLog::arrivals() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
}

} // namespace nalo::bench
