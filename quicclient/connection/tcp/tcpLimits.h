#pragma once

#include <chrono>
#include <cstdint>

namespace quicclient::client {

// How long any single wait of a TCP-side exchange may last: the connect, each
// wait for the peer to take more of the request, and each wait for more of the
// answer. A server that accepts and then goes silent must not block the
// caller's thread for ever; 10 s is far above a healthy round trip on a mobile
// network, so only dead or stalled peers hit it.
constexpr std::chrono::milliseconds TCP_IO_TIMEOUT{10000};

// How long one whole TCP-side exchange may last, from the connect to the last
// byte of the answer. The wait timeout above restarts whenever a byte
// arrives, so a server that trickles a byte every few seconds would hold the
// caller's thread as long as it liked; this bounds the exchange as a whole.
// Content lists and API texts take milliseconds; 60 s still carries the
// largest answer accepted (64 MiB) across a 10 Mbit/s link.
constexpr std::chrono::milliseconds TCP_EXCHANGE_DEADLINE{60000};

// Largest body a content-service answer may declare. The 32-bit size in the
// packet header comes from the peer; trusting it would let a broken or hostile
// server make us allocate up to 4 GiB. Content lists are small texts, so
// 64 MiB leaves ample room while keeping the allocation survivable on a phone.
constexpr std::uint32_t MAX_DECLARED_BODY_SIZE = 64u * 1024u * 1024u;

} // namespace quicclient::client
