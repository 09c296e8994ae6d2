#pragma once

// A send block: one QUIC_BUFFER descriptor and the private copy of the bytes
// it points to, in one allocation. The block is handed to StreamSend as its
// only buffer and as the send's client context; the transport owns it until
// QUIC_STREAM_EVENT_SEND_COMPLETE gives it back, where it is released. The
// raw allocation is what the msquic interface demands (the block travels as a
// void* context); everywhere else it is held by SendBlockPtr.

#include <msquic.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace quicclient::client::detail {

struct SendBlockDeleter {
    void operator()(QUIC_BUFFER* block) const noexcept { ::operator delete(block); }
};
using SendBlockPtr = std::unique_ptr<QUIC_BUFFER, SendBlockDeleter>;

// A block of length bytes whose contents the caller fills through ->Buffer.
inline SendBlockPtr makeSendBlock(uint32_t length)
{
    void* raw = ::operator new(sizeof(QUIC_BUFFER) + length);
    auto* block = static_cast<QUIC_BUFFER*>(raw);
    block->Length = length;
    block->Buffer = reinterpret_cast<uint8_t*>(block + 1);
    return SendBlockPtr(block);
}

// Takes back a block the transport returned in SEND_COMPLETE.
inline SendBlockPtr adoptSendBlock(void* clientContext)
{
    return SendBlockPtr(static_cast<QUIC_BUFFER*>(clientContext));
}

} // namespace quicclient::client::detail
