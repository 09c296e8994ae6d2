// Pulls ticket bytes out of TLS 1.3 handshake messages, so the server can
// map a ticket it issued back to the app data it was issued with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nalo::transport {

// NewSessionTicket body (or full message): the opaque ticket field.
bool ticketFromNewSessionTicket(const uint8_t* msg, size_t len, std::string& ticket);
// ClientHello body (or full message): the first pre_shared_key identity.
bool pskIdentityFromClientHello(const uint8_t* msg, size_t len, std::string& identity);

} // namespace nalo::transport
