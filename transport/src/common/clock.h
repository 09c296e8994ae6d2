#pragma once
#include <cstdint>
#include <ctime>

namespace nalo::transport {

// Monotonic nanoseconds: the one clock for ngtcp2 timestamps and timers.
inline uint64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ULL + uint64_t(ts.tv_nsec);
}

constexpr uint64_t kNever = UINT64_MAX;

} // namespace nalo::transport
