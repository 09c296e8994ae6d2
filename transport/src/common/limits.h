// Every tunable limit of the transport in one place.
#pragma once
#include <cstddef>
#include <cstdint>

namespace nalo::transport {

// Worker threads per registration: two keeps callbacks of unrelated
// connections off each other's thread without flooding small devices.
constexpr unsigned kMaxWorkersPerRegistration = 2;

// Our source connection ids: one fixed length so the listener can pull the
// DCID out of short-header packets.
constexpr size_t kScidLen = 18;
// Random initial destination id for clients (>= 8 required by QUIC).
constexpr size_t kInitialDcidLen = 18;

// A UDP datagram buffer: the largest payload we ever send or accept.
constexpr size_t kMaxUdpPayload = 65527;
// Payload size we send (fits a 1500-byte Ethernet MTU with IPv6 headers).
constexpr size_t kTxUdpPayload = 1452;

// Datagrams read per wakeup before other sockets get a turn.
constexpr int kMaxReadsPerWakeup = 64;

// Stream data vectors offered to one ngtcp2 write call.
constexpr size_t kMaxWriteVecs = 16;
// Buffers offered in one RECEIVE event.
constexpr size_t kMaxReceiveBuffers = 64;

// Closing/draining periods last this many PTOs (RFC 9000 §10.2).
constexpr uint64_t kClosePtoMultiplier = 3;
// ... but never longer than this, so a close never stalls an app for long.
constexpr uint64_t kMaxClosePeriodNs = 2'000'000'000ULL;

// Resumption app data cap (msquic's limit).
constexpr size_t kMaxResumptionAppData = 1000;

// msquic defaults applied when a setting is not set.
constexpr uint64_t kDefaultHandshakeIdleTimeoutMs = 10'000;
constexpr uint64_t kDefaultIdleTimeoutMs = 30'000;
constexpr uint32_t kDefaultStreamRecvWindow = 65'536;
constexpr uint32_t kDefaultConnFlowControlWindow = 16'777'216;
constexpr uint32_t kDefaultInitialRttMs = 333;
constexpr uint32_t kDefaultMaxAckDelayMs = 25;
constexpr uint32_t kDefaultDisconnectTimeoutMs = 16'000;

} // namespace nalo::transport
