// NaloQuicBuffer: appends in order, counts, resets keeping its storage.

#include <gtest/gtest.h>

#include "quicclient/data/clientBuffer.h"

namespace {

using quicclient::client::NaloQuicBuffer;

// Writes a few pieces into one buffer, resets it and writes again, watching the shared array
// throughout.
TEST(NaloQuicBufferTest, AppendsInOrderAndResetsKeepingStorage)
{
    NaloQuicBuffer buffer;
    EXPECT_EQ(buffer.getBufferSize(), 0u);
    const uint8_t first[] = {1, 2};
    const uint8_t second[] = {3, 4, 5};
    buffer.writeBuffer(first, 2);
    // A zero length adds nothing, even with a valid pointer, so the next write continues right
    // after 2.
    buffer.writeBuffer(second, 0);
    buffer.writeBuffer(second, 3);
    auto raw = buffer.getRawBuffer();
    EXPECT_EQ(*raw, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(buffer.getBufferSize(), 5u);
    EXPECT_EQ(raw, buffer.getRawBuffer()); // the same array, not a copy

    const size_t capacity = raw->capacity();
    buffer.Reset();
    EXPECT_EQ(buffer.getBufferSize(), 0u);
    EXPECT_TRUE(raw->empty());
    // Reset empties the array but keeps its memory, and a holder of raw sees the later writes too.
    EXPECT_EQ(raw->capacity(), capacity);
    buffer.writeBuffer(second, 3);
    EXPECT_EQ(*raw, (std::vector<uint8_t>{3, 4, 5}));
}

} // namespace
