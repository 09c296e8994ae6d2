// One stream of a media-server connection: reads the channel announcement,
// echoes the rest back and answers the client's FIN with a FIN.
//
// Owner rule: the object deletes itself after its handle's last event
// (SHUTDOWN_COMPLETE), once it has closed the handle. Nothing else deletes it.
#pragma once

#include "serverShared.h"

#include "tools/common/quicHandle.h"

#include <msquic.h>

#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>

namespace nalo::tools {

class EchoConnection;

class EchoStream {
public:
    // Takes over a stream the peer started; the caller must then install
    // EchoStream::onStreamEvent as the handle's callback with this object.
    EchoStream(ServerShared& shared, EchoConnection& connection, HQUIC stream);
    EchoStream(const EchoStream&) = delete;
    EchoStream& operator=(const EchoStream&) = delete;

    static QUIC_STATUS QUIC_API onStreamEvent(HQUIC stream, void* context, QUIC_STREAM_EVENT* event);

    // Label under which unnamed (per-send) streams are counted.
    static const char* const PER_SEND_LABEL;

private:
    ~EchoStream();
    void handle(QUIC_STREAM_EVENT* event);
    void receive(const QUIC_BUFFER* buffers, uint32_t count);
    void classify(const uint8_t* head, size_t length);
    void take(const uint8_t* data, size_t length);
    void echo(const uint8_t* data, size_t length);
    void answerFin();
    void abort(QUIC_STREAM_SHUTDOWN_FLAGS flags, const char* why);

    ServerShared& shared_;
    EchoConnection& connection_;
    QuicHandle stream_;             // closed at the last event, unless the close is already under way
    std::array<uint8_t, 4> head_{}; // the first bytes, until we know what the stream is
    size_t headLength_ = 0;
    bool classified_ = false;
    bool sendOpen_ = true; // false once our direction is finished or failed
    std::string channel_;
    uint64_t pendingEchoBytes_ = 0; // handed to the transport, not yet completed
    // Echo sends the transport holds (each a SendBlock). Whatever it has not
    // returned by the handle's last event is released then.
    std::unordered_set<void*> pendingBlocks_;
};

} // namespace nalo::tools
