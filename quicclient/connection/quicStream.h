#pragma once

// QuicStream: one bidirectional msquic stream bound to one channel. It opens
// the stream (announcing the channel name as its first bytes), receives the
// handle's events on the transport's threads, collects received bytes in a
// NaloQuicBuffer and hands them to the channel callback (or, in VV mode, to
// the test callback once the peer has finished), and sends copies of the
// caller's bytes.
//
// Owner rule: create streams with std::make_shared. Each msquic handle the
// stream opens (or adopts) has one owner, a detail::StreamHandle, which keeps
// the stream alive while the handle lives: the stream outlives its owners
// until that handle's last event, when its event handler gives the handle up
// and the last holder (the handler, or a call in flight on another thread)
// closes it. Owners never delete a stream that still has a live handle.
//
// Names fixed by the library's interface (and kept as they are): helpers,
// Stream, Connection, opened, vvMode, quicBuffer, callbackMap_,
// channelName_, testCallback_, and the public operations.

#include <msquic.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "nalo/export.h"
#include "quicclient/connection/callResult.h"
#include "quicclient/connection/channelBacklog.h"
#include "quicclient/connection/connectionHealth.h"
#include "quicclient/connection/frameExpiry.h"
#include "quicclient/data/clientBuffer.h"
#include "quicclient/utils/helpers.h"

namespace quicclient::client {

namespace detail {
class StreamHandle;
}

using ChannelCallback = std::function<void(unsigned char*, unsigned long)>;
using ChannelCallbackMap = std::map<std::string, ChannelCallback>;
// Told, on a transport thread with no lock of the stream held, when a
// channel stops working while its connection lives on: the server reset or
// stopped reading it, or its received data passed the accumulation bound.
using ChannelFailureHook = std::function<void(const std::string& channel, const ConnectionFailure& failure)>;
// Told, on the transport's thread, of each of a channel's sends the
// transport completed (the server acknowledged all of it).
using SendCompleteHook = std::function<void(const std::string& channel, uint64_t bytes)>;

class NALO_EXPORT QuicStream : public std::enable_shared_from_this<QuicStream> {
public:
    // Most bytes a stream collects before delivering them (VV mode keeps
    // everything until the peer ends its direction). Past it the stream is
    // aborted, the bytes dropped and the failure reported: an endless or
    // hostile peer must not grow the app's memory until a phone's system
    // kills it. 64 MiB holds several seconds of the largest replies (a
    // volumetric frame is a few MiB) and is far below what the system grants
    // a media app; an app that needs more raises it.
    static constexpr uint64_t MAX_RECEIVE_ACCUMULATION_BYTES = uint64_t{64} << 20;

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
    // The announcing open, saying why it failed.
    CallResult openAnnounced(const std::string& _channelName, QUIC_SEND_FLAGS _announceFlags);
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
    // As above for a frame that expires: withdrawn by the transport if it has
    // not begun to leave within frame.maxAgeMs, and then counted in
    // frame.record. A transport without expiring sends sends it plainly.
    CallResult sendReserved(const uint8_t* _data, uint32_t _size, QUIC_SEND_FLAGS _sendFlag,
                            ChannelBacklog::Reservation _reservation, const ExpiringFrame& _frame);

    // Ends the owner's use: a graceful shutdown of our direction of the open
    // stream. Received data is still delivered until the peer ends its
    // direction; the object lives until the handle's last event.
    void retire();
    // The connection's handle is going away: forget it (a later open fails
    // cleanly) and close every handle of this stream still open. After the
    // connection's close no event will arrive for them.
    void detachFromConnection();
    // The accumulation bound (default MAX_RECEIVE_ACCUMULATION_BYTES); set
    // before the stream receives.
    void setReceiveLimit(uint64_t _limitBytes);
    // Where the channel's failures are reported; set before the stream opens.
    void setFailureHook(ChannelFailureHook _hook);
    // A VV request's wait for its reply passed `bound`: unless the reply
    // ended meanwhile, the failure is reported (the server never finished
    // its reply, or never granted credit for the request if the request is
    // still unsent) and the stream aborted. Any thread.
    void onReplyOverdue(std::chrono::milliseconds bound);
    // Set before the stream opens, as the failure hook.
    void setSendCompleteHook(SendCompleteHook _hook);

private:
    friend class detail::StreamHandle; // releases a closed handle's blocks

    void onEvent(HQUIC handle, QUIC_STREAM_EVENT* event);
    void onReceive(HQUIC handle, const QUIC_STREAM_EVENT& event);
    void process();
    void shutdownStream();
    // Reports a failure of this channel through the hook (and the log):
    // with the server's code when the server caused it.
    void reportFailure(const std::string& reason, std::optional<uint64_t> serverCode = std::nullopt);
    // What a failure text calls this stream: its channel, or "a VV request".
    std::string failureSubject() const;
    // Makes handle the current one; its owner keeps this object alive.
    void adoptHandle(HQUIC handle);
    // The owner of handle for a call, held for the call's duration; null
    // once the handle ended or is closing (a call on it is refused).
    std::shared_ptr<detail::StreamHandle> handleForCall(HQUIC handle);
    // Gives up this object's reference to handle: it closes now, or when the
    // call holding it ends. May drop this object's last reference: callers
    // touch nothing afterwards unless they hold one.
    void endHandle(HQUIC handle);
    // StreamShutdown on handle unless it ended or is closing.
    void shutdownHandle(HQUIC handle, QUIC_STREAM_SHUTDOWN_FLAGS flags);
    QUIC_STATUS openHandle(HQUIC* handle);
    // Hands a send block to StreamSend on handle; the block is recorded as
    // outstanding first, and released at once if the send is refused or the
    // handle has ended.
    QUIC_STATUS sendBlock(HQUIC handle, QUIC_BUFFER* block, QUIC_SEND_FLAGS flags,
                          ChannelBacklog::Reservation reservation = {}, const ExpiringFrame* frame = nullptr);
    // The transport call of sendBlock: StreamSend, or an expiring send for a
    // frame (withdrawn: where the transport marks it withdrawn).
    QUIC_STATUS submitBlock(HQUIC handle, QUIC_BUFFER* block, QUIC_SEND_FLAGS flags,
                            const ExpiringFrame* frame, BOOLEAN* withdrawn);
    // The body of both sendReserved calls: copies the bytes into a send block.
    CallResult sendCopy(const uint8_t* _data, uint32_t _size, QUIC_SEND_FLAGS _sendFlag,
                        ChannelBacklog::Reservation _reservation, const ExpiringFrame* _frame);
    // A block the transport gave back in SEND_COMPLETE; not canceled: the
    // server acknowledged all of it (an expired frame's record is told after
    // the block is released).
    void releaseSendBlock(void* clientContext, bool canceled);
    // Blocks of a closed handle that never came back: nothing is delivered
    // after StreamClose returns, so they are released here.
    void releaseOrphanedBlocks(HQUIC closedHandle);

    std::shared_ptr<quic::quicutils::Helpers> helpers;
    std::atomic<HQUIC> Stream{nullptr}; // the current handle: events of others act only on them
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
    ChannelFailureHook failureHook_;
    // A VV reply is told once: delivered (or failed) by the transport's
    // thread, or reported overdue by the reply wait, whichever comes first.
    enum class Reply { Awaited, Ended, Overdue };
    std::atomic<Reply> reply_{Reply::Awaited};
    // Marks the reply ended; false when it was reported overdue already.
    bool endReply();
    SendCompleteHook sendCompleteHook_;
    // The transport refused expiring sends once: frames go as plain sends.
    std::atomic<bool> framesWithoutAge_{false};

    // Guards the two records below; never held across a transport call.
    std::mutex handlesMutex_;
    // The handles opened and not yet ended: the current one, and replaced
    // ones still waiting for their last event.
    std::vector<std::shared_ptr<detail::StreamHandle>> liveHandles_;
    struct OutstandingSend {
        HQUIC handle;                            // the handle the block was sent on
        ChannelBacklog::Reservation reservation; // backlog bytes, released with the block
        // An expiring frame's record, and where the transport marks the
        // frame withdrawn (written on the transport's thread before
        // SEND_COMPLETE; a map node's value never moves).
        std::shared_ptr<FrameExpiry::Record> expiry;
        BOOLEAN withdrawn = FALSE;
    };
    std::unordered_map<QUIC_BUFFER*, OutstandingSend> outstandingSends_;
};

} // namespace quicclient::client
