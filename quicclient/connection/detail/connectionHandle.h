#pragma once

// ConnectionHandle: the one owner of an msquic connection handle and of the
// records of the streams opened on it. The handle is closed when the last
// reference goes: the connection holds one from the open until the handle's
// last event (or its owner's close), and every call made on the handle from
// outside its event handler holds one for its duration, so a close never
// lands under a call in flight (the transport frees a handle in
// ConnectionClose). Whoever drops the last reference closes, on its own
// thread, holding no lock of the client.
//
// Every stream handle still open is closed before the connection's own:
// after ConnectionClose no event reaches them any more.

#include <msquic.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace quicclient::client {
class QuicStream;
}

namespace quicclient::client::detail {

class ConnectionHandle {
public:
    ConnectionHandle(const QUIC_API_TABLE* msQuic, HQUIC handle);
    ~ConnectionHandle();
    ConnectionHandle(const ConnectionHandle&) = delete;
    ConnectionHandle& operator=(const ConnectionHandle&) = delete;

    HQUIC get() const { return handle_; }
    // Records a stream made on this handle, closed before the handle is.
    void trackStream(const std::shared_ptr<QuicStream>& stream);
    // A stream the server opened: refused at once in both directions; its
    // handle is closed after its last event, or here before the handle is.
    void refusePeerStream(HQUIC stream);

private:
    void closeStreamHandles();
    static QUIC_STATUS QUIC_API RefusedPeerStreamCallback(HQUIC stream, void* context,
                                                          QUIC_STREAM_EVENT* event);

    const QUIC_API_TABLE* const msQuic_;
    const HQUIC handle_;
    std::mutex streamsMutex_; // peer streams are recorded on the transport's thread
    std::vector<std::weak_ptr<QuicStream>> streams_;
    size_t pruneStreamsAt_;
    // Refused server streams whose handle is not closed yet (under
    // streamsMutex_): whoever takes one out closes it.
    std::unordered_set<HQUIC> refusedPeerStreams_;
};

} // namespace quicclient::client::detail
