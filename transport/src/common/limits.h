// Every tunable limit of the transport in one place, each with why it is
// what it is.
#pragma once
#include <cstddef>
#include <cstdint>

namespace nalo::transport {

// Worker threads per registration: two keeps callbacks of unrelated
// connections off each other's thread without flooding small devices.
constexpr unsigned kMaxWorkersPerRegistration = 2;

// Linux keeps 15 bytes of a thread's name (16 with the NUL); a longer name
// makes pthread_setname_np fail with ERANGE and leaves the thread unnamed.
constexpr size_t kMaxThreadNameBytes = 15;

// Our source connection ids: one fixed length so the listener can pull the
// DCID out of short-header packets.
constexpr size_t kScidLen = 18;
// Random initial destination id for clients (>= 8 required by QUIC).
constexpr size_t kInitialDcidLen = 18;

// A UDP datagram buffer: the largest payload we ever send or accept.
constexpr size_t kMaxUdpPayload = 65527;
// Payload size we send (fits a 1500-byte Ethernet MTU with IPv6 headers).
constexpr size_t kTxUdpPayload = 1452;

// One send call carries up to this many datagrams of one path (UDP GSO, or
// sendmmsg where GSO is refused): 64 is the segment limit every kernel with
// GSO accepts ...
constexpr size_t kMaxBatchSegments = 64;
// ... and the whole batch is one IP datagram to the kernel: at most 65507
// bytes of UDP payload over IPv4.
constexpr size_t kMaxBatchBytes = 65507;
// Datagrams parked behind a full socket buffer: the write loop stops while
// any are parked, so they are at most one send quantum plus a few close
// packets; the bound only stops a peer's flood of a closing connection.
constexpr size_t kMaxParkedBytes = 256 * 1024;
// A receive buffer holds one datagram or one GRO batch of a sender's
// datagrams, which the kernel keeps within one 64 KiB IP datagram.
constexpr size_t kReceiveBufferBytes = 65536;

// recvmmsg calls per wakeup before other sockets get a turn (each takes up
// to 8 reads, a GRO read up to 64 KiB).
constexpr int kMaxReceiveCallsPerWakeup = 8;
// Kernel socket buffers (SO_RCVBUF/SO_SNDBUF): room for a burst of a full
// congestion window on loopback; the kernel caps them at its own maximum.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

// Events taken from one epoll_wait; more simply wait for the next turn.
constexpr int kEpollBatch = 64;
// Longest a worker sleeps with no deadline due: a bound, so a missed wakeup
// never stalls a loop for long.
constexpr int kMaxEpollWaitMs = 60'000;
// Rounds of write-and-deliver one service call runs while app callbacks keep
// queueing work inline: enough to settle a callback chain, bounded so a busy
// app cannot pin the worker.
constexpr int kMaxServiceRounds = 16;

// Pacing: once connected, one write round sends at most what the pacing
// rate carries in this long (ngtcp2's own pacing tolerance is 1 ms; the
// worker sleeps in whole milliseconds, so a round must cover two) ...
constexpr uint64_t kPacingBurstNs = 2'000'000;
// ... but never fewer than this many packets, so a slow link still sends
// a GSO batch per wakeup. ngtcp2's CUBIC asks for 64 KiB rounds, which land
// in a bottleneck's drop-tail queue as one burst and overflow it.
constexpr size_t kMinPacingBurstPackets = 4;
// ... and never at more than this multiple of the path's delivery rate, so
// the sending rate can still double in a round, as in slow start.
constexpr double kMaxBurstRateOverDelivery = 2.0;

// Short-queue sending (QUIC_PARAM_CONFIGURATION_SHORT_QUEUE): data of
// streams at or below the default priority is held once the bytes in flight
// reach the path's bandwidth-delay product times a gain that cycles, one
// minimum RTT per phase: a probe above the estimate (so the estimate can
// grow), a drain at it (to empty what the probe queued), then a cruise a
// little above it (the cap itself keeps probing, by a tenth per round).
constexpr double kShortQueueProbeGain = 1.25;
constexpr double kShortQueueDrainGain = 1.0;
constexpr double kShortQueueCruiseGain = 1.1;
constexpr unsigned kShortQueueCyclePhases = 8;
// Before that, while the delivery rate still grows (slow start), the cap
// lets it double each round, as the congestion controller does; startup ends
// when the rate grew by less than a quarter in three rounds in a row (BBR's
// rule), with one drain round after it.
constexpr double kShortQueueStartupGain = 2.0;
constexpr double kShortQueueFullGrowth = 1.25;
constexpr unsigned kShortQueueFlatPhases = 3;
// The minimum RTT is the least sample of the last 10 s (BBR's window): long
// enough to see the empty queue a drain leaves, short enough to follow a
// path whose base delay grew.
constexpr uint64_t kShortQueueMinRttWindowNs = 10'000'000'000ULL;
// The cap never goes below the initial congestion window (10 packets): fewer
// packets in flight stall behind delayed ACKs.
constexpr uint64_t kShortQueueMinCapBytes = 10 * 1452;

// Stream data vectors offered to one ngtcp2 write call.
constexpr size_t kMaxWriteVecs = 16;
// Buffers offered in one RECEIVE event.
constexpr size_t kMaxReceiveBuffers = 64;

// Closing/draining periods last this many PTOs (RFC 9000 §10.2).
constexpr uint64_t kClosePtoMultiplier = 3;
// ... but never longer than this, so a close never stalls an app for long.
constexpr uint64_t kMaxClosePeriodNs = 2'000'000'000ULL;
// Times we answer a peer's stragglers with our CONNECTION_CLOSE during the
// closing period: enough to cover a few lost closes, few enough that a
// spoofed flood cannot turn us into an amplifier.
constexpr unsigned kMaxCloseResends = 8;

// Connection ids we take from the peer (active_connection_id_limit): QUIC's
// default of 2 leaves one spare, which a move spends, so a move to a path
// that then fails validation could not come back until the peer sent more
// over a path that does not work. Seven leaves spares for a move, the move
// back and another move; ngtcp2 keeps at most eight.
constexpr uint64_t kActiveConnectionIdLimit = 7;

// Bytes of the per-process secret behind stateless reset tokens (the key
// size ngtcp2's token derivation expects).
constexpr size_t kResetSecretLen = 32;

// Handshakes in progress on one listener (server connections created and
// not yet connected or closed). Each holds a TLS session and ngtcp2 state
// (some tens of KiB) for up to the handshake timeout, and a flood of
// Initials costs the sender one datagram apiece. Past the Retry threshold a
// new client must first prove it receives at its address (a stateless Retry
// round trip, nothing kept for it meanwhile), so spoofed sources create
// nothing; the hard cap bounds what clients that did prove it can hold at
// once. Past the cap their Initials are dropped and come again after the
// client's probe timeout, by when half-open handshakes have timed out.
constexpr size_t kRetryHandshakesThreshold = 64;
constexpr size_t kMaxHandshakesInProgress = 512;
// Bytes of the per-listener key sealing Retry tokens (the key size ngtcp2's
// token derivation expects). Random per listener, never logged.
constexpr size_t kRetryKeyLen = 32;
// A Retry token is good for this long: one round trip is all it needs, the
// rest covers a client slowed by load.
constexpr uint64_t kRetryTokenLifetimeNs = 10'000'000'000ULL;
// An address that has not proven it receives gets at most this many times
// the bytes it sent (RFC 9000 §8): ngtcp2 holds its own packets to it, and
// what we send outside ngtcp2 (Retry, version negotiation, close resends)
// is held to it too.
constexpr size_t kAmplificationFactor = 3;
// The buffer a version negotiation answer is written into. With QUIC v1's
// longest connection ids (20 bytes each) the answer is 51 bytes; ids of
// another version may be up to 255 bytes each, and an answer that does not
// fit is not sent (the client then fails as after a lost packet), so a
// stranger cannot make us write more than this for one datagram.
constexpr size_t kMaxVersionNegotiationBytes = 256;

// The buffer a ClientHello's server name (SNI) is read into, with GnuTLS's
// terminating zero: a DNS name is at most 253 characters. A longer name is
// no host name and is passed to the app as none.
constexpr size_t kMaxServerNameBytes = 256;

// Resumption app data cap (msquic's limit).
constexpr size_t kMaxResumptionAppData = 1000;
// Tickets a listener remembers app data for (oldest dropped first): bounds
// a server's memory; older tickets still resume but bring no app data.
constexpr size_t kMaxRememberedTickets = 4096;
// Caps on the parts of a resumption ticket the app hands back. GnuTLS's
// session data holds the server's whole certificate chain (a few KiB for
// most servers, 20 KiB and more for long chains with large keys); GnuTLS
// takes at most 128 KiB in one handshake message, so twice that holds any
// chain a handshake can carry. The server's transport parameters are ~120
// bytes.
constexpr size_t kMaxTicketSessionBytes = 256 * 1024;
constexpr size_t kMaxTicketParamsBytes = 1024;
// Early-data anti-replay (server): the window a ClientHello's ticket age may
// be off by (GnuTLS's default), and the ClientHellos remembered within it.
// A full cache refuses early data (the handshake still resumes).
constexpr unsigned kAntiReplayWindowMs = 10'000;
constexpr size_t kMaxAntiReplayEntries = 65'536;

// DATAGRAM frames (RFC 9221). The largest frame we accept, announced in
// max_datagram_frame_size when the app enables receiving: any frame that fits
// in a packet, as msquic announces.
constexpr uint64_t kMaxDatagramFrameSize = 65535;
// A datagram waits in our queue at most this long (congestion window full,
// handshake not done) and is then dropped, completed as canceled: what it
// carries (motion samples) is stale by then and worth less than the room it
// would take from the next one. About one round trip of a mobile link.
constexpr uint64_t kMaxDatagramQueueDelayNs = 50'000'000ULL;
// Datagrams queued and not yet sent; past it the oldest is canceled, so an
// app that sends faster than the path carries keeps the newest.
constexpr size_t kMaxQueuedDatagrams = 1024;
// A datagram ngtcp2 declared lost (LOST_SUSPECT) is given up for good
// (LOST_DISCARDED) this many PTOs later, unless its acknowledgement turns up
// in the meantime (ACKNOWLEDGED_SPURIOUS): a late ack comes within that.
constexpr uint64_t kDatagramLostDiscardPtos = 3;
// A datagram still unacknowledged this many PTOs after it left is suspected
// lost by us: ngtcp2 sends no probe for a packet that carried only
// datagrams, so with nothing acknowledged after it, its loss is never
// declared. An acknowledgement normally comes within one PTO.
constexpr uint64_t kDatagramUnackedSuspectPtos = 3;
// What a 1-RTT packet spends around one DATAGRAM frame besides the
// destination connection id: the first byte, the longest packet number (4),
// the AEAD tag (16), the frame type and a 2-byte length.
constexpr size_t kDatagramPacketOverhead = 1 + 4 + 16 + 1 + 2;

// msquic defaults applied when a setting is not set.
constexpr uint64_t kDefaultHandshakeIdleTimeoutMs = 10'000;
constexpr uint64_t kDefaultIdleTimeoutMs = 30'000;
constexpr uint32_t kDefaultStreamRecvWindow = 65'536;
constexpr uint32_t kDefaultConnFlowControlWindow = 16'777'216;
constexpr uint32_t kDefaultInitialRttMs = 333;
constexpr uint32_t kDefaultMaxAckDelayMs = 25;
constexpr uint32_t kDefaultDisconnectTimeoutMs = 16'000;
// The longest DisconnectTimeoutMs msquic accepts (ten minutes).
constexpr uint32_t kMaxDisconnectTimeoutMs = 600'000;
constexpr uint16_t kDefaultStreamPriority = 0x7FFF;

// Receive windows grow (ngtcp2 doubles one when it was used up within two
// round trips) from the initial settings up to these caps. The stream cap
// covers a 100 Mbit/s stream over a 300 ms path (about 4 MB in flight); the
// connection cap bounds what one connection may make us buffer when the app
// defers its receives. A window set larger by the app is kept as it is.
constexpr uint64_t kMaxStreamRecvWindow = 8 * 1024 * 1024;
constexpr uint64_t kMaxConnRecvWindow = 24 * 1024 * 1024;

// qlog: a connection's events gather in memory and go to its file in
// batches of this size (and at its end), so the worker makes no file call
// per event; the writer thread holds at most the queued cap, beyond which
// batches are dropped (a disk that cannot keep up must not grow memory
// without bound, and a qlog is a diagnostic, not data the app sent).
constexpr size_t kQlogBatchBytes = 256 * 1024;
constexpr size_t kMaxQlogQueuedBytes = 64 * 1024 * 1024;

} // namespace nalo::transport
