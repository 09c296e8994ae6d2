#pragma once

// NaloQuicBuffer: a stream's receive buffer. Received bytes are appended in
// arrival order until the stream delivers them and resets the buffer; the
// storage is kept across resets so a steadily receiving stream reuses one
// allocation. Used only from the stream's event handler, so it has no lock.

#include <cstdint>
#include <memory>
#include <vector>

#include "nalo/export.h"

namespace quicclient::client {

class NALO_EXPORT NaloQuicBuffer {
public:
    NaloQuicBuffer();

    // Appends _size bytes from _data; size_ grows by _size (modulo 2^32).
    void writeBuffer(const uint8_t* _data, uint32_t _size);
    // Forgets the bytes but keeps the storage for reuse.
    void Reset();
    // A second holder of the same array, not a copy.
    std::shared_ptr<std::vector<uint8_t>> getRawBuffer();
    uint32_t getBufferSize();

private:
    std::shared_ptr<std::vector<uint8_t>> rawBuffer_;
    uint32_t size_ = 0;
};

} // namespace quicclient::client
