// Placeholder: the library opens but every entry reports NOT_SUPPORTED until
// the real layer lands.
#include <msquic.h>

extern "C" QUIC_STATUS QUIC_API MsQuicOpenVersion(uint32_t, const void** QuicApi)
{
    if (QuicApi) *QuicApi = nullptr;
    return QUIC_STATUS_NOT_SUPPORTED;
}

extern "C" void QUIC_API MsQuicClose(const void*) {}
