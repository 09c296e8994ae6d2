// The server's session ticket key, read from a file the operator made (for
// example `(umask 077; head -c 64 /dev/urandom > ticket.key)`). Servers
// started with the same key resume each other's tickets, so clients resume
// across a restart. The key is a secret: it is never logged, the file must
// not be readable by group or others, and the bytes are wiped when dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace nalo::tools {

class TicketKeyMaterial {
public:
    static constexpr size_t kSize = 64; // one QUIC_TICKET_KEY_CONFIG's material

    TicketKeyMaterial() = default;
    ~TicketKeyMaterial();
    TicketKeyMaterial(const TicketKeyMaterial&) = delete;
    TicketKeyMaterial& operator=(const TicketKeyMaterial&) = delete;

    // False with a reason (that never quotes the key) when the file cannot
    // be opened, is not exactly kSize bytes, or is open to group or others.
    bool load(const std::string& path, std::string& error);
    const uint8_t* data() const { return bytes_.data(); }

private:
    std::array<uint8_t, kSize> bytes_{};
};

} // namespace nalo::tools
