// Numbered test datagrams: each starts with its sequence number and is
// filled with a byte derived from it, so a receiver can tell a lost,
// reordered, merged or cut datagram from the one that was sent.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace nalo::transport_test {

inline void fillDatagram(uint8_t* out, size_t len, uint32_t seq)
{
    std::memset(out, int(seq * 7 + 1) & 0xff, len);
    std::memcpy(out, &seq, sizeof(seq));
}

// The sequence number of a datagram that is intact, or -1.
inline int64_t readDatagram(const uint8_t* data, size_t len)
{
    uint32_t seq = 0;
    if (len < sizeof(seq)) return -1;
    std::memcpy(&seq, data, sizeof(seq));
    for (size_t i = sizeof(seq); i < len; ++i)
        if (data[i] != (uint8_t(seq * 7 + 1) & 0xff)) return -1;
    return seq;
}

// Back-to-back datagrams of the given sizes, numbered from firstSeq.
inline std::vector<uint8_t> makeBatch(const std::vector<size_t>& sizes, uint32_t firstSeq)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const size_t at = out.size();
        out.resize(at + sizes[i]);
        fillDatagram(out.data() + at, sizes[i], firstSeq + uint32_t(i));
    }
    return out;
}

} // namespace nalo::transport_test
