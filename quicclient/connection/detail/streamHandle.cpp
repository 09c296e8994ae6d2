#include "quicclient/connection/detail/streamHandle.h"

#include <utility>

#include "quicclient/connection/quicStream.h"

namespace quicclient::client::detail {

StreamHandle::StreamHandle(const QUIC_API_TABLE* msQuic, HQUIC handle, std::shared_ptr<QuicStream> target)
    : msQuic_(msQuic), handle_(handle), target_(std::move(target))
{}

StreamHandle::~StreamHandle()
{
    msQuic_->StreamClose(handle_);
    if (target_) {
        target_->releaseOrphanedBlocks(handle_);
    }
    // target_ goes last: it may be the stream's last reference.
}

} // namespace quicclient::client::detail
