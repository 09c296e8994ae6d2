// The channel names a client puts first on a channel stream, and first in
// each datagram of a channel that goes as datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nalo::tools {

constexpr size_t kChannelNameBytes = 4;

// head holds at least kChannelNameBytes bytes.
inline bool isChannelName(const uint8_t* head)
{
    static const char* const names[] = {"vid_", "imu_", "colr", "dpth", "occ_"};
    for (const char* name : names)
        if (std::memcmp(head, name, kChannelNameBytes) == 0) return true;
    return false;
}

} // namespace nalo::tools
