// Stateless address validation for one listener: a Retry answers a client's
// Initial with a token only this listener can open, and the client's next
// Initial carries it back. Nothing is kept between the two, so a spoofed
// source gets a small packet and costs no state.
#pragma once

#include "common/limits.h"

#include <msquic.h>
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace nalo::transport {

class AddressValidator {
public:
    AddressValidator();  // a fresh random key
    ~AddressValidator(); // wipes it
    AddressValidator(const AddressValidator&) = delete;
    AddressValidator& operator=(const AddressValidator&) = delete;

    // Writes into out a Retry answering a client Initial with these ids
    // (client's source id, its original destination id) from `from`.
    // Returns the packet's size, or 0 when it cannot be written or would
    // exceed `budget` bytes.
    size_t writeRetry(uint8_t* out, size_t cap, uint32_t version, const ngtcp2_cid& clientScid,
                      const ngtcp2_cid& originalDcid, const QUIC_ADDR& from, uint64_t now,
                      size_t budget) const;

    // An Initial's token is one of our Retry tokens, unexpired, issued to
    // this address for this destination id: true, with the destination id
    // the client first used in *originalDcid.
    bool verify(const ngtcp2_pkt_hd& hd, const QUIC_ADDR& from, uint64_t now, ngtcp2_cid* originalDcid) const;

    static bool isRetryToken(const ngtcp2_pkt_hd& hd);

private:
    std::array<uint8_t, kRetryKeyLen> key_{};
};

} // namespace nalo::transport
