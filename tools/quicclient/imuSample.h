// The motion samples a streaming session sends on "imu_": 64 bytes, like a
// real IMU record, starting with an 8-byte sequence number and the 8-byte
// send time (steady clock, ns), then filler. Whoever sees the sample pass in
// the same process (the session on the echo, a benchmark at the server) can
// time it against that stamp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nalo::tools {

constexpr size_t kImuSampleSize = 64;

struct ImuStamp {
    uint64_t seq = 0;
    uint64_t sentNs = 0;
};

// The clock samples are stamped with.
inline uint64_t imuClockNs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

inline void writeImuStamp(uint8_t* sample, const ImuStamp& stamp)
{
    std::memcpy(sample, &stamp.seq, sizeof stamp.seq);
    std::memcpy(sample + 8, &stamp.sentNs, sizeof stamp.sentNs);
}

inline ImuStamp readImuStamp(const uint8_t* sample)
{
    ImuStamp stamp;
    std::memcpy(&stamp.seq, sample, sizeof stamp.seq);
    std::memcpy(&stamp.sentNs, sample + 8, sizeof stamp.sentNs);
    return stamp;
}

// Cuts a stream's bytes back into samples: a stream delivers in pieces of any
// size, so the start of a sample split across deliveries is kept until the
// rest arrives.
class ImuSampleSplitter {
public:
    template <class OnSample>
    void feed(const uint8_t* data, size_t length, OnSample&& onSample)
    {
        partial_.insert(partial_.end(), data, data + length);
        size_t used = 0;
        for (; partial_.size() - used >= kImuSampleSize; used += kImuSampleSize)
            onSample(readImuStamp(partial_.data() + used));
        partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(used));
    }
    void clear() { partial_.clear(); }

private:
    std::vector<uint8_t> partial_;
};

} // namespace nalo::tools
