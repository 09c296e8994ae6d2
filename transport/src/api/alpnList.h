// An app's ALPN list (ConfigurationOpen, ListenerStart) checked and copied.
#pragma once

#include <msquic.h>

#include <string>
#include <vector>

namespace nalo::transport {

// INVALID_PARAMETER unless there is at least one ALPN and each is 1..255 bytes.
inline QUIC_STATUS copyAlpnList(const QUIC_BUFFER* alpns, uint32_t count, std::vector<std::string>& out)
{
    if (alpns == nullptr || count == 0) return QUIC_STATUS_INVALID_PARAMETER;
    out.clear();
    for (uint32_t i = 0; i < count; ++i) {
        if (!alpns[i].Buffer || alpns[i].Length == 0 || alpns[i].Length > QUIC_MAX_ALPN_LENGTH)
            return QUIC_STATUS_INVALID_PARAMETER;
        out.emplace_back(reinterpret_cast<const char*>(alpns[i].Buffer), alpns[i].Length);
    }
    return QUIC_STATUS_SUCCESS;
}

} // namespace nalo::transport
