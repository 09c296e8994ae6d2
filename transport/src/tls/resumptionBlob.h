// The resumption ticket a client app receives (RESUMPTION_TICKET_RECEIVED)
// and hands back (QUIC_PARAM_CONN_RESUMPTION_TICKET): the TLS session data
// GnuTLS needs to resume, plus the server's transport parameters, which 0-RTT
// data must respect before the server has sent them again.
//
// Layout (big-endian): magic "NQRT", version (1 byte), TLS session data
// length (u32) and bytes, transport parameters length (u16) and bytes (the
// server's ENCRYPTED_EXTENSIONS encoding; may be empty: resume without 0-RTT).
// The app may hand back anything, so decoding checks every length against
// the input and our caps, and the parameters must decode.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nalo::transport {

struct ResumptionBlob {
    std::vector<uint8_t> tlsSession;
    std::vector<uint8_t> transportParams; // empty: no 0-RTT
};

std::vector<uint8_t> encodeResumptionBlob(const ResumptionBlob& blob);
// False for anything that is not a whole, well-formed blob of our version.
bool decodeResumptionBlob(const uint8_t* data, size_t len, ResumptionBlob& out);
// Encodes the server's parameters as a client remembers them; empty on failure.
std::vector<uint8_t> encodeServerParams(const ngtcp2_transport_params& params);
// Decodes remembered parameters into a value-initialised struct.
bool decodeServerParams(const std::vector<uint8_t>& bytes, ngtcp2_transport_params& out);

} // namespace nalo::transport
