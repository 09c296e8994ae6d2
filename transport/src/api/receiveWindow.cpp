#include "api/receiveWindow.h"

namespace nalo::transport {

uint64_t ReceiveWindow::onConsumed(uint64_t bytes, uint64_t nowNs, uint64_t smoothedRttNs)
{
    returned_ += bytes;
    if (2 * returned_ <= window_) return bytes;
    // Half the window is back with the peer: an update goes out now.
    uint64_t growth = 0;
    if (lastUpdateNs_ != kNever && nowNs - lastUpdateNs_ < 2 * smoothedRttNs && window_ < max_) {
        const uint64_t grown = window_ > max_ / 2 ? max_ : 2 * window_;
        growth = grown - window_;
        window_ = grown;
    }
    lastUpdateNs_ = nowNs;
    returned_ = 0;
    return bytes + growth;
}

} // namespace nalo::transport
