/*
 * Packs TLS session data and server transport parameters into one byte string and parses it back.
 * Encoding and decoding apply the same size caps, so they must change together. Decoding fills a
 * local result and assigns out only after the last check, so a rejected blob leaves out untouched.
 */
#include "tls/resumptionBlob.h"

#include "common/limits.h"

#include <cstring>

namespace nalo::transport {

namespace {
constexpr uint8_t kMagic[4] = {'N', 'Q', 'R', 'T'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderLen = sizeof(kMagic) + 1;

void putU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void putU16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
} // namespace

std::vector<uint8_t> encodeResumptionBlob(const ResumptionBlob& blob)
{
    if (blob.tlsSession.empty() || blob.tlsSession.size() > kMaxTicketSessionBytes ||
        blob.transportParams.size() > kMaxTicketParamsBytes)
        return {};
    std::vector<uint8_t> out(kMagic, kMagic + sizeof(kMagic));
    out.push_back(kVersion);
    putU32(out, uint32_t(blob.tlsSession.size()));
    out.insert(out.end(), blob.tlsSession.begin(), blob.tlsSession.end());
    // The cast keeps the full length only while kMaxTicketParamsBytes is at most 65535.
    putU16(out, uint16_t(blob.transportParams.size()));
    out.insert(out.end(), blob.transportParams.begin(), blob.transportParams.end());
    return out;
}

bool decodeResumptionBlob(const uint8_t* data, size_t len, ResumptionBlob& out)
{
    // The smallest frame is 5 + 4 + 2 = 11 bytes, so the fields up to the session length can be
    // read without further checks.
    if (!data || len < kHeaderLen + 4 + 2) return false;
    if (std::memcmp(data, kMagic, sizeof(kMagic)) != 0 || data[sizeof(kMagic)] != kVersion) return false;
    size_t pos = kHeaderLen;
    const size_t sessionLen = size_t(data[pos]) << 24 | size_t(data[pos + 1]) << 16 |
                              size_t(data[pos + 2]) << 8 | size_t(data[pos + 3]);
    pos += 4;
    // Comparing with what is left, rather than adding to pos, can't wrap. For 16 bytes with a
    // 3-byte session: 3 <= 16 - 9, pos becomes 12, and the parameters must then be 16 - 14 = 2
    // bytes.
    if (sessionLen == 0 || sessionLen > kMaxTicketSessionBytes || sessionLen > len - pos) return false;
    const uint8_t* session = data + pos;
    pos += sessionLen;
    if (len - pos < 2) return false;
    const size_t paramsLen = size_t(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    if (paramsLen > kMaxTicketParamsBytes || paramsLen != len - pos) return false; // nothing may trail
    ResumptionBlob blob;
    blob.tlsSession.assign(session, session + sessionLen);
    blob.transportParams.assign(data + pos, data + pos + paramsLen);
    if (!blob.transportParams.empty()) {
        // Decoded only to prove that the bytes parse; the result is dropped and the raw bytes are
        // kept.
        ngtcp2_transport_params params{};
        if (!decodeServerParams(blob.transportParams, params)) return false;
    }
    out = std::move(blob);
    return true;
}

std::vector<uint8_t> encodeServerParams(const ngtcp2_transport_params& params)
{
    // The buffer is as big as the cap, so parameters that don't fit make the encoder fail and give
    // an empty result.
    std::vector<uint8_t> out(kMaxTicketParamsBytes);
    const ngtcp2_ssize n = ngtcp2_encode_transport_params(
        out.data(), out.size(), NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, &params);
    if (n <= 0) return {};
    out.resize(size_t(n));
    return out;
}

bool decodeServerParams(const std::vector<uint8_t>& bytes, ngtcp2_transport_params& out)
{
    out = ngtcp2_transport_params{};
    return ngtcp2_decode_transport_params(&out, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS,
                                          bytes.data(), bytes.size()) == 0;
}

} // namespace nalo::transport
