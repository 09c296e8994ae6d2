// The client roles and how they travel: a client announces its role as the
// last entry of the ALPN list it offers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nalo::tools {

// The ALPNs the server offers, one per role, in preference order.
const std::vector<std::string>& roleAlpns();

// The last entry of an ALPN list in TLS wire form (each entry a length byte
// followed by that many bytes). Empty when the list is malformed or empty.
std::optional<std::string> lastAlpnEntry(const uint8_t* list, size_t length);

// True for "player", "kinect" and "cg".
bool isKnownRole(const std::string& alpn);

} // namespace nalo::tools
