/*
 * Copies ticket key material into a GnuTLS-allocated buffer that lives as long as its TicketKey.
 */
#include "tls/ticketKey.h"

#include <cstring>
#include <new>

namespace nalo::transport {

std::shared_ptr<const TicketKey> TicketKey::fromMaterial(const uint8_t* material, size_t len)
{
    if (material == nullptr || len != kMaterialSize) return nullptr;
    std::shared_ptr<TicketKey> key(new (std::nothrow) TicketKey());
    if (!key) return nullptr;
    key->key_.data = static_cast<unsigned char*>(gnutls_malloc(len));
    if (key->key_.data == nullptr) return nullptr;
    std::memcpy(key->key_.data, material, len);
    key->key_.size = static_cast<unsigned>(len);
    return key;
}

TicketKey::~TicketKey()
{
    if (key_.data != nullptr) {
        // The wipe must come before the free; gnutls_memset is used because a plain memset here
        // could be optimised away.
        gnutls_memset(key_.data, 0, key_.size);
        gnutls_free(key_.data);
    }
}

} // namespace nalo::transport
