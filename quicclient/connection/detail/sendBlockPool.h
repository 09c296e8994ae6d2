#pragma once

// Reused memory for send blocks. A send copies the caller's bytes into a
// block the transport holds until the peer acknowledged them; allocating
// each block afresh made the allocator hand out (and the kernel fault in)
// new pages for every large frame. Blocks come in power-of-two size classes;
// a released block waits in its class's free list for the next send of a
// similar size. The pool keeps at most kMaxCachedBytes of free blocks, so
// its memory stays bounded whatever the app sends; blocks above the largest
// class are allocated and freed directly.
//
// Threads: sends acquire on the app's threads, completions release on the
// transport's; one mutex, held for a free-list push or pop.

#include <msquic.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quicclient::client::detail {

class SendBlockPool {
public:
    // The smallest class holds an "imu_" sample and its channel header; the
    // largest a 4 MiB frame.
    static constexpr size_t kMinClassBytes = 256;
    static constexpr size_t kMaxClassBytes = 4 * 1024 * 1024;
    // Free blocks kept for reuse: a few large frames in flight plus the
    // small ones, a fraction of what a video client holds anyway.
    static constexpr size_t kMaxCachedBytes = 16 * 1024 * 1024;

    // One pool per process, never destroyed, so a block released during
    // static destruction still finds it.
    static SendBlockPool& instance();

    // A block whose Length is length and whose Buffer has room for it.
    QUIC_BUFFER* acquire(uint32_t length);
    // Gives a block from acquire back (nullptr is ignored).
    void release(QUIC_BUFFER* block) noexcept;

    size_t cachedBytes() const;

private:
    static constexpr size_t kClassCount = 15; // 256 B .. 4 MiB
    static_assert((kMinClassBytes << (kClassCount - 1)) == kMaxClassBytes, "classes span min..max");
    struct Header; // precedes each block: its capacity

    mutable std::mutex mutex_;
    std::array<std::vector<void*>, kClassCount> free_;
    size_t cachedBytes_ = 0;
};

} // namespace quicclient::client::detail
