// A server's session ticket key: the secret that seals the tickets it hands
// out and opens the ones clients bring back. Listeners whose configuration
// carries one share it, so a server restarted with the same key resumes the
// tickets of its earlier run. The material is never logged and is wiped when
// the last holder lets go.
#pragma once

#include <gnutls/gnutls.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace nalo::transport {

class TicketKey {
public:
    // GnuTLS seals tickets with a 64-byte master key (its TICKET_MASTER_KEY_SIZE).
    static constexpr size_t kMaterialSize = 64;

    // nullptr unless len is kMaterialSize (or memory ran out).
    static std::shared_ptr<const TicketKey> fromMaterial(const uint8_t* material, size_t len);

    ~TicketKey();
    TicketKey(const TicketKey&) = delete;
    TicketKey& operator=(const TicketKey&) = delete;

    const gnutls_datum_t* datum() const { return &key_; }

private:
    TicketKey() = default;
    gnutls_datum_t key_{nullptr, 0};
};

} // namespace nalo::transport
