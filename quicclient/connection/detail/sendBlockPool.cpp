/*
 * Recycles send blocks through one free list per size class. Each allocation holds a Header, then
 * the QUIC_BUFFER, then the data, so release can step back from the block to its capacity and find
 * the class acquire took it from. The free lists and cachedBytes_ change together under mutex_,
 * while blocks themselves are allocated and freed outside it.
 */
#include "quicclient/connection/detail/sendBlockPool.h"

#include <new>

namespace quicclient::client::detail {

// The alignment pads the size too, so the QUIC_BUFFER right behind is aligned.
struct alignas(std::max_align_t) SendBlockPool::Header {
    size_t capacity; // bytes of data room after the QUIC_BUFFER
};

namespace {

// The class index for a block of `bytes`, or kClassCount when too large.
size_t classOf(size_t bytes, size_t classCount)
{
    size_t index = 0;
    // 256 bytes give index 0, 257 give 1, 4 MiB gives 14; anything larger stops at classCount.
    for (size_t size = SendBlockPool::kMinClassBytes; size < bytes; size <<= 1) {
        if (++index == classCount) break;
    }
    return index;
}

} // namespace

SendBlockPool& SendBlockPool::instance()
{
    static SendBlockPool* pool = new SendBlockPool;
    return *pool;
}

QUIC_BUFFER* SendBlockPool::acquire(uint32_t length)
{
    const size_t index = classOf(length, kClassCount);
    void* raw = nullptr;
    if (index < kClassCount) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& list = free_[index];
        if (!list.empty()) {
            raw = list.back();
            list.pop_back();
            cachedBytes_ -= kMinClassBytes << index;
        }
    }
    const size_t capacity = index < kClassCount ? kMinClassBytes << index : length;
    if (raw == nullptr) {
        raw = ::operator new(sizeof(Header) + sizeof(QUIC_BUFFER) + capacity);
        // Written once; a reused block keeps its capacity, whatever its new length.
        static_cast<Header*>(raw)->capacity = capacity;
    }
    auto* block = reinterpret_cast<QUIC_BUFFER*>(static_cast<Header*>(raw) + 1);
    block->Length = length;
    block->Buffer = reinterpret_cast<uint8_t*>(block + 1);
    return block;
}

void SendBlockPool::release(QUIC_BUFFER* block) noexcept
{
    if (block == nullptr) return;
    void* raw = reinterpret_cast<Header*>(block) - 1;
    const size_t capacity = static_cast<Header*>(raw)->capacity;
    const size_t index = classOf(capacity, kClassCount);
    if (index < kClassCount && (kMinClassBytes << index) == capacity) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Four free 4 MiB blocks fill the cap, so a fifth is deleted.
        if (cachedBytes_ + capacity <= kMaxCachedBytes) {
            try {
                free_[index].push_back(raw);
                // Counted after push_back, so a throw leaves the total unchanged.
                cachedBytes_ += capacity;
                return;
            } catch (const std::bad_alloc&) {
                // No room to remember it: free it below.
            }
        }
    }
    ::operator delete(raw);
}

size_t SendBlockPool::cachedBytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return cachedBytes_;
}

} // namespace quicclient::client::detail
