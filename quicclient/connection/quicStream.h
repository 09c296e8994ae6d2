#pragma once

// QuicStream: one bidirectional msquic stream bound to one channel. It opens
// the stream (announcing the channel name as its first bytes), receives the
// handle's events on the transport's threads, collects received bytes in a
// NaloQuicBuffer and hands them to the channel callback (or, in VV mode, to
// the test callback once the peer has finished), and sends copies of the
// caller's bytes.
//
// Owner rule: create streams with std::make_shared. While one of its msquic
// handles is not yet closed, a stream holds a reference to itself, so it
// outlives its owners until that handle's last event; the stream then closes
// the handle and drops the reference. Owners never delete a stream that still
// has a live handle.

#include <msquic.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "nalo/export.h"
#include "quicclient/connection/callResult.h"
#include "quicclient/connection/channelBacklog.h"
#include "quicclient/data/clientBuffer.h"
#include "quicclient/utils/helpers.h"

namespace quicclient::client {

using ChannelCallback = std::function<void(unsigned char*, unsigned long)>;
using ChannelCallbackMap = std::map<std::string, ChannelCallback>;

class NALO_EXPORT QuicStream : public std::enable_shared_from_this<QuicStream> {
public:
    // Most bytes a stream collects before delivering them (VV mode keeps
    // everything until the peer ends its direction). Past it the stream is
    // aborted and the bytes dropped: an endless or hostile peer must not be
    // able to grow the app's memory without bound.
    static constexpr uint64_t MAX_RECEIVE_ACCUMULATION_BYTES = uint64_t{1} << 30;

    // For a stream the peer started; events reach the object once
    // setCallbackHandler() is called.
    QuicStream(HQUIC _connection, const QUIC_API_TABLE* _msquic, HQUIC _stream,
               std::map<std::string, std::function<void(unsigned char*, unsigned long)>> _callbackMap);
    // For a stream this side opens.
    QuicStream(HQUIC _connection, const QUIC_API_TABLE* _msquic,
               std::map<std::string, std::function<void(unsigned char*, unsigned long)>> _callbackMap);
    ~QuicStream();

    QuicStream(const QuicStream&) = delete;
    QuicStream& operator=(const QuicStream&) = delete;

    void setCallbackHandler();
    bool openStream(std::string _channelName);
    // As above, with extra flags (QUIC_SEND_FLAG_ALLOW_0_RTT) on the send that
    // announces the channel.
    bool openStream(std::string _channelName, QUIC_SEND_FLAGS _announceFlags);
    bool openStream();
    bool isOpened();
    void closeStream();
    std::shared_ptr<NaloQuicBuffer> getQuicBuffer();
    void setChannelName(std::string _channelName);
    void setVVMode(bool _val, std::function<void(unsigned char*, unsigned long)> _testCallback);
    void internalLog(std::string _msg);

    static QUIC_STATUS QUIC_API StreamCallback(HQUIC Stream, void* Context, QUIC_STREAM_EVENT* Event);

    bool send(const uint8_t* _data, uint32_t _size, QUIC_SEND_FLAGS _sendFlag);
    bool send(const uint8_t* _data, uint32_t _size, QUIC_SEND_FLAGS _sendFlag, std::string _channelName);
    // The three-argument send, with the bytes counted in a channel's backlog
    // until the transport completes the send (released at once when it is
    // refused); says why when refused.
    CallResult sendReserved(const uint8_t* _data, uint32_t _size, QUIC_SEND_FLAGS _sendFlag,
                      ChannelBacklog::Reservation _reservation);

    // Ends the owner's use: a graceful shutdown of our direction of the open
    // stream. Received data is still delivered until the peer ends its
    // direction; the object lives until the handle's last event.
    void retire();
    // The connection's handle is going away: forget it (a later open fails
    // cleanly) and close every handle of this stream still open. After the
    // connection's close no event will arrive for them.
    void detachFromConnection();
    // Test seam: lowers the accumulation bound (default
    // MAX_RECEIVE_ACCUMULATION_BYTES) so the bound can be exercised without
    // receiving a gigabyte.
    void setReceiveLimitForTesting(uint64_t _limitBytes);

private:
    std::shared_ptr<QuicStream> onEvent(HQUIC handle, QUIC_STREAM_EVENT* event);
    void onReceive(HQUIC handle, const QUIC_STREAM_EVENT& event);
    void process();
    void shutdownStream();
    // Makes handle the current one and keeps this object alive for it.
    void adoptHandle(HQUIC handle);
    // Closes handle unless someone already did; returns this object's
    // self-reference when no handle is left, for the caller to drop last.
    // While another thread is inside a call on the handle the close is left
    // to that call (see leaveHandle), so nothing waits here.
    std::shared_ptr<QuicStream> closeHandle(HQUIC handle);
    // Brackets a transport call on handle made from any thread: enterHandle
    // refuses a handle that is closed or being closed, and leaveHandle
    // carries out a close that arrived meanwhile (returning what closeHandle
    // would). The transport frees a handle in StreamClose, so a call racing
    // with the close would touch freed memory.
    bool enterHandle(HQUIC handle);
    std::shared_ptr<QuicStream> leaveHandle(HQUIC handle);
    std::shared_ptr<QuicStream> finishClose(HQUIC handle);
    // StreamShutdown on handle unless it is closed or being closed.
    void shutdownHandle(HQUIC handle, QUIC_STREAM_SHUTDOWN_FLAGS flags);
    QUIC_STATUS openHandle(HQUIC* handle);
    // Hands a send block to StreamSend on handle; the block is recorded as
    // outstanding first, and released at once if the send is refused or the
    // handle is closed.
    QUIC_STATUS sendBlock(HQUIC handle, QUIC_BUFFER* block, QUIC_SEND_FLAGS flags,
                          ChannelBacklog::Reservation reservation = {});
    // A block the transport gave back in SEND_COMPLETE.
    void releaseSendBlock(void* clientContext);
    // Blocks of a closed handle that never came back: nothing is delivered
    // after StreamClose returns, so they are released here.
    void releaseOrphanedBlocks(HQUIC closedHandle);

    std::shared_ptr<quic::quicutils::Helpers> helpers;
    std::atomic<HQUIC> Stream{nullptr};
    std::atomic<HQUIC> Connection{nullptr};
    std::string channelName_;
    const QUIC_API_TABLE* msQuic_;
    std::atomic<bool> opened{false};
    bool vvMode = false;
    std::function<void(unsigned char*, unsigned long)> testCallback_;
    std::map<std::string, std::function<void(unsigned char*, unsigned long)>> callbackMap_;
    std::shared_ptr<NaloQuicBuffer> quicBuffer;

    const std::string addressText_; // this object's address, formatted once
    const bool peerStarted_;
    // Received bytes are thrown away (peer-started streams, streams aborted
    // for exceeding the accumulation bound) until the next open.
    std::atomic<bool> discardReceived_{false};
    std::atomic<uint64_t> receiveLimitBytes_{MAX_RECEIVE_ACCUMULATION_BYTES};

    std::mutex handlesMutex_;
    struct LiveHandle {
        HQUIC handle;
        unsigned callsUnderWay = 0; // between enterHandle and leaveHandle
        bool closeOwed = false;     // closed by the last of those calls
    };
    std::vector<LiveHandle> liveHandles_; // opened and not yet closed
    std::vector<LiveHandle>::iterator findLive(HQUIC handle);
    std::shared_ptr<QuicStream> selfRef_; // set while liveHandles_ is not empty
    struct OutstandingSend {
        HQUIC handle;                            // the handle the block was sent on
        ChannelBacklog::Reservation reservation; // backlog bytes, released with the block
    };
    std::unordered_map<QUIC_BUFFER*, OutstandingSend> outstandingSends_;
};

} // namespace quicclient::client
