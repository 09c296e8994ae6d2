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
// ClientHello: the ALPN ProtocolNameList entries in wire format
// (length-prefixed names, without the list's own 2-byte length).
bool alpnListFromClientHello(const uint8_t* msg, size_t len, std::string& list);

} // namespace nalo::transport
