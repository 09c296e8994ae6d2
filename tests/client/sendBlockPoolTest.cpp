// The send block pool: a released block is handed out again for a send of
// the same size class (so its pages are already faulted in), its contents
// room always covers the length asked for, the free blocks it keeps never
// exceed its bound, blocks above the largest class are not kept, and app
// threads acquiring while a transport thread releases stay consistent.
#include "quicclient/connection/detail/sendBlockPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {
using quicclient::client::detail::SendBlockPool;

TEST(SendBlockPool, ReleasedBlockIsReusedForTheSameSizeClass)
{
    SendBlockPool& pool = SendBlockPool::instance();
    QUIC_BUFFER* first = pool.acquire(1024 * 1024 + 12); // a 1 MiB frame with its channel header
    ASSERT_EQ(first->Length, 1024u * 1024 + 12);
    std::memset(first->Buffer, 0xab, first->Length); // the whole length is writable
    pool.release(first);
    QUIC_BUFFER* second = pool.acquire(1024 * 1024 + 900); // same class, other length
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->Length, 1024u * 1024 + 900);
    EXPECT_EQ(second->Buffer, reinterpret_cast<uint8_t*>(second + 1));
    std::memset(second->Buffer, 0xcd, second->Length);
    pool.release(second);
}

TEST(SendBlockPool, FreeBlocksStayWithinTheBound)
{
    SendBlockPool& pool = SendBlockPool::instance();
    // Many large frames in flight at once, then all completed.
    std::vector<QUIC_BUFFER*> inFlight;
    const size_t count = 2 * SendBlockPool::kMaxCachedBytes / SendBlockPool::kMaxClassBytes + 2;
    for (size_t i = 0; i < count; ++i) inFlight.push_back(pool.acquire(3 * 1024 * 1024));
    for (QUIC_BUFFER* b : inFlight) pool.release(b);
    EXPECT_LE(pool.cachedBytes(), SendBlockPool::kMaxCachedBytes);
    EXPECT_GT(pool.cachedBytes(), 0u);
}

TEST(SendBlockPool, BlocksAboveTheLargestClassAreNotKept)
{
    SendBlockPool& pool = SendBlockPool::instance();
    const size_t before = pool.cachedBytes();
    QUIC_BUFFER* big = pool.acquire(uint32_t(SendBlockPool::kMaxClassBytes + 1));
    std::memset(big->Buffer, 1, big->Length);
    pool.release(big);
    EXPECT_EQ(pool.cachedBytes(), before);
}

TEST(SendBlockPool, AcquireAndReleaseOnDifferentThreads)
{
    SendBlockPool& pool = SendBlockPool::instance();
    constexpr int kRounds = 2000;
    std::vector<QUIC_BUFFER*> handed(kRounds, nullptr);
    std::atomic<int> produced{0};
    std::thread app([&] {
        for (int i = 0; i < kRounds; ++i) {
            QUIC_BUFFER* b = pool.acquire(uint32_t(64 + (i % 7) * 9000));
            std::memset(b->Buffer, i & 0xff, b->Length);
            handed[size_t(i)] = b;
            produced.store(i + 1, std::memory_order_release);
        }
    });
    int released = 0;
    while (released < kRounds) {
        if (released < produced.load(std::memory_order_acquire)) {
            QUIC_BUFFER* b = handed[size_t(released)];
            for (uint32_t k = 0; k < b->Length; k += 512) ASSERT_EQ(b->Buffer[k], uint8_t(released & 0xff));
            pool.release(b);
            ++released;
        } else {
            std::this_thread::yield();
        }
    }
    app.join();
    EXPECT_LE(pool.cachedBytes(), SendBlockPool::kMaxCachedBytes);
}

} // namespace
