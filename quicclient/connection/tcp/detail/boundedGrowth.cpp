#include "quicclient/connection/tcp/detail/boundedGrowth.h"

#include <algorithm>

namespace quicclient::client::detail {

void growWithin(std::string& buffer, std::size_t needed, std::size_t cap)
{
    if (needed <= buffer.capacity()) return;
    // A storage between half the cap and the cap would be copied once more on
    // the way to the cap, with both blocks held meanwhile; past a quarter of
    // the cap the next step is the cap itself, so the old block is at most
    // half of it and the peak at most one and a half caps.
    const std::size_t doubled = buffer.capacity() * 2;
    const std::size_t target = std::max(needed, doubled > cap / 2 ? cap : doubled);
    // reserve() on the string itself may round a request up to twice its
    // storage; a fresh string takes exactly what it is asked for.
    std::string grown;
    grown.reserve(target);
    grown.append(buffer);
    buffer.swap(grown);
}

bool appendWithin(std::string& buffer, const char* data, std::size_t len, std::size_t cap)
{
    if (len > cap - std::min(buffer.size(), cap)) return false;
    growWithin(buffer, buffer.size() + len, cap);
    buffer.append(data, len);
    return true;
}

} // namespace quicclient::client::detail
