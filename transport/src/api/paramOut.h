// Writing a GetParam answer: msquic's size handshake (a buffer too small
// gets the needed size back with BUFFER_TOO_SMALL).
#pragma once

#include <msquic.h>

#include <cstring>

namespace nalo::transport {

template <class T>
QUIC_STATUS writeOut(const T& value, uint32_t* len, void* buf)
{
    if (*len < sizeof(T) || buf == nullptr) {
        *len = sizeof(T);
        return QUIC_STATUS_BUFFER_TOO_SMALL;
    }
    *len = sizeof(T);
    std::memcpy(buf, &value, sizeof(T));
    return QUIC_STATUS_SUCCESS;
}

} // namespace nalo::transport
