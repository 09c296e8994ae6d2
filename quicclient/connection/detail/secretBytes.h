#pragma once

// Wipes secret bytes (resumption tickets) before their memory is released:
// volatile stores, so the compiler cannot drop them as dead.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quicclient::client::detail {

inline void wipeBytes(std::vector<uint8_t>& bytes)
{
    volatile uint8_t* p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i) {
        p[i] = 0;
    }
    bytes.clear();
}

} // namespace quicclient::client::detail
