#pragma once

// Connection parameters our transport understands beyond msquic's v2 set.
// They sit at the top of the connection parameter range (0x050000F0 on), far
// from msquic's own numbers, so a transport that does not know them answers
// QUIC_STATUS_INVALID_PARAMETER and a caller can fall back.
//
// QUIC_PARAM_CONN_NALO_LINK_ESTIMATE (get, any time): what the congestion
//   controller knows that QUIC_STATISTICS_V2 has no field for, as a
//   NALO_LINK_ESTIMATE. Zeros before the handshake has sent anything.
// QUIC_PARAM_CONN_NALO_SOCKET_HOOK (set, client, before ConnectionStart):
//   a NALO_SOCKET_HOOK called for every UDP socket the connection opens (at
//   the start and for each new local address) after socket() and before the
//   socket is bound, connected or sends anything, on the connection's worker
//   thread. Returning FALSE fails that socket: the start ends with
//   QUIC_STATUS_USER_CANCELED, a move of the local address is refused with
//   it. The hook and its context must stay valid until SHUTDOWN_COMPLETE.
// QUIC_PARAM_CONN_NALO_QLOG_DIRECTORY (set, client, before ConnectionStart):
//   the directory (its path's bytes, no terminating NUL needed) where the
//   connection writes one qlog file, "<original destination id in hex>.sqlog",
//   in the JSON text sequences ngtcp2 emits. The worker only appends to a
//   buffer; a writer thread writes it out.
// QUIC_PARAM_CONN_NALO_CLOSED_BY_PEER (get, once a shutdown has begun; from
//   the event handler too): a BOOLEAN, TRUE when the peer's CONNECTION_CLOSE
//   (or its stateless reset) ended the connection. SHUTDOWN_INITIATED_BY_
//   TRANSPORT carries no such flag, so a transport error code alone cannot
//   tell the peer's close from ours. QUIC_STATUS_INVALID_STATE before.

#include <msquic.h>
#include <stdint.h>

#define QUIC_PARAM_CONN_NALO_LINK_ESTIMATE 0x050000F0
#define QUIC_PARAM_CONN_NALO_SOCKET_HOOK 0x050000F1
#define QUIC_PARAM_CONN_NALO_QLOG_DIRECTORY 0x050000F2
#define QUIC_PARAM_CONN_NALO_CLOSED_BY_PEER 0x050000F3

typedef struct NALO_LINK_ESTIMATE {
    uint64_t DeliveryRateBitsPerSecond; // recent delivery-rate sample; 0 until one is taken
    uint64_t BytesInFlight;             // sent, not yet acknowledged or declared lost
} NALO_LINK_ESTIMATE;

// Fd: the new socket; Family: AF_INET or AF_INET6.
typedef BOOLEAN(QUIC_API NALO_SOCKET_HOOK_FN)(void* Context, int Fd, int Family);

typedef struct NALO_SOCKET_HOOK {
    NALO_SOCKET_HOOK_FN* Callback;
    void* Context;
} NALO_SOCKET_HOOK;
