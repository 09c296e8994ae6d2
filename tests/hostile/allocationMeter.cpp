#include "tests/hostile/allocationMeter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace nalo::hostile {

namespace {

std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};

#if NALO_ALLOCATION_METER
// Each block carries its size in front, at the alignment operator new owes.
constexpr std::size_t kHeaderBytes = alignof(std::max_align_t);

void* allocate(std::size_t size) noexcept
{
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeaderBytes));
    if (block == nullptr) return nullptr;
    *reinterpret_cast<std::size_t*>(block) = size;
    const std::size_t now = held.fetch_add(size, std::memory_order_relaxed) + size;
    std::size_t seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {}
    return block + kHeaderBytes;
}

void release(void* pointer) noexcept
{
    if (pointer == nullptr) return;
    unsigned char* block = static_cast<unsigned char*>(pointer) - kHeaderBytes;
    held.fetch_sub(*reinterpret_cast<std::size_t*>(block), std::memory_order_relaxed);
    std::free(block);
}

void* allocateOrThrow(std::size_t size)
{
    void* pointer = allocate(size);
    if (pointer == nullptr) throw std::bad_alloc();
    return pointer;
}
#endif

} // namespace

void AllocationMeter::resetPeak()
{
    peak.store(held.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

std::size_t AllocationMeter::heldBytes()
{
    return held.load(std::memory_order_relaxed);
}

std::size_t AllocationMeter::peakBytes()
{
    return peak.load(std::memory_order_relaxed);
}

} // namespace nalo::hostile

#if NALO_ALLOCATION_METER
// The replaceable forms without alignment; the aligned ones keep the
// standard library's own pair, which never meets these.
void* operator new(std::size_t size)
{
    return nalo::hostile::allocateOrThrow(size);
}
void* operator new[](std::size_t size)
{
    return nalo::hostile::allocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return nalo::hostile::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return nalo::hostile::allocate(size);
}
void operator delete(void* pointer) noexcept
{
    nalo::hostile::release(pointer);
}
void operator delete[](void* pointer) noexcept
{
    nalo::hostile::release(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept
{
    nalo::hostile::release(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept
{
    nalo::hostile::release(pointer);
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept
{
    nalo::hostile::release(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept
{
    nalo::hostile::release(pointer);
}
#endif
