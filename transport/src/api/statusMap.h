// Wire error codes to msquic statuses, as msquic reports transport closes.
#pragma once

#include <msquic.h>

#include <cstdint>

namespace nalo::transport {

QUIC_STATUS statusFromTransportError(uint64_t wireCode);

} // namespace nalo::transport
