#pragma once

// A stream send our transport understands beyond msquic's v2 set: data that
// is only worth sending while it is fresh (a video frame). It sits at the top
// of the stream parameter range (0x080000F0 on), far from msquic's own
// numbers, so a transport that does not know it answers
// QUIC_STATUS_INVALID_PARAMETER and the caller can fall back to StreamSend.
//
// QUIC_PARAM_STREAM_NALO_EXPIRING_SEND (set, stream): a StreamSend whose data
//   is withdrawn from the stream's queue if none of it has begun to leave
//   within MaxAgeMs of the call. The value is a NALO_EXPIRING_SEND; the call
//   checks and accepts it as StreamSend does and returns what StreamSend
//   would (QUIC_STATUS_PENDING when accepted). The stream stays contiguous:
//   a send is withdrawn only whole, never once its first byte has been
//   handed to the packet writer, and the sends behind it move up to close
//   the gap, so the peer receives exactly the sends not withdrawn, in order.
//   A withdrawn send completes as msquic reports a canceled one
//   (SEND_COMPLETE with Canceled = TRUE), after *Withdrawn (when given) has
//   been set to TRUE; a send canceled for any other reason (abort, close)
//   leaves *Withdrawn untouched. A send carrying QUIC_SEND_FLAG_FIN is
//   refused with QUIC_STATUS_INVALID_PARAMETER: the end of a stream never
//   expires.

#include <msquic.h>
#include <stdint.h>

#define QUIC_PARAM_STREAM_NALO_EXPIRING_SEND 0x080000F0

// Longest age a send may carry: freshness past a minute is no longer what
// this send is for, and a bound keeps the connection's record of pending
// expiries short-lived.
#define NALO_MAX_SEND_AGE_MS 60000u

typedef struct NALO_EXPIRING_SEND {
    const QUIC_BUFFER* Buffers; // borrowed until SEND_COMPLETE, as with StreamSend
    uint32_t BufferCount;
    QUIC_SEND_FLAGS Flags; // StreamSend's flags, without QUIC_SEND_FLAG_FIN
    void* ClientSendContext;
    uint32_t MaxAgeMs; // 1 .. NALO_MAX_SEND_AGE_MS
    // Optional: set to TRUE (on the connection's worker, before the send's
    // SEND_COMPLETE) when the send was withdrawn for its age. Must stay valid
    // until SEND_COMPLETE.
    BOOLEAN* Withdrawn;
} NALO_EXPIRING_SEND;
