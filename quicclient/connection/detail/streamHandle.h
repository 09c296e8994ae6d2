#pragma once

// StreamHandle: the one owner of an msquic stream handle. The handle is
// closed when the last reference goes: its QuicStream holds one from the
// open until the handle's last event (or the connection's end), and every
// call made on the handle holds one for its duration, so a close never
// lands under a call in flight (the transport frees a handle in
// StreamClose). While it lives it also keeps its QuicStream, the handle's
// event context, alive: a stream nobody else holds (a per-send, peer-opened
// or retired one) releases itself after its handle's last event.

#include <msquic.h>

#include <memory>

namespace quicclient::client {
class QuicStream;
}

namespace quicclient::client::detail {

class StreamHandle {
public:
    // target: the stream the handle's events go to; null for a stream not
    // owned through shared_ptr (it closes its own handles when destroyed).
    StreamHandle(const QUIC_API_TABLE* msQuic, HQUIC handle, std::shared_ptr<QuicStream> target);
    // StreamClose, then the stream releases the send blocks the transport
    // never gave back (nothing is delivered after the close).
    ~StreamHandle();
    StreamHandle(const StreamHandle&) = delete;
    StreamHandle& operator=(const StreamHandle&) = delete;

    HQUIC get() const { return handle_; }

private:
    const QUIC_API_TABLE* const msQuic_;
    const HQUIC handle_;
    std::shared_ptr<QuicStream> target_;
};

} // namespace quicclient::client::detail
