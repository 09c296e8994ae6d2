/*
 * Gathers stream bytes in one shared vector and counts them separately in size_, so both must
 * change together.
 */
#include "quicclient/data/clientBuffer.h"

namespace quicclient::client {

NaloQuicBuffer::NaloQuicBuffer() : rawBuffer_(std::make_shared<std::vector<uint8_t>>()) {}

void NaloQuicBuffer::writeBuffer(const uint8_t* _data, uint32_t _size)
{
    if (_size == 0 || _data == nullptr) {
        return;
    }
    rawBuffer_->insert(rawBuffer_->end(), _data, _data + _size);
    size_ += _size;
}

void NaloQuicBuffer::Reset()
{
    size_ = 0;
    // Anyone still holding the array from getRawBuffer() sees it emptied too.
    rawBuffer_->clear(); // clear() keeps the capacity
}

std::shared_ptr<std::vector<uint8_t>> NaloQuicBuffer::getRawBuffer()
{
    return rawBuffer_;
}

uint32_t NaloQuicBuffer::getBufferSize()
{
    return size_;
}

} // namespace quicclient::client
