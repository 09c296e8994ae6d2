// Buffers that grow towards a cap: never past it, never more than one and a
// half caps held at once on the way, and an append that would pass the cap
// refused with the buffer as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "quicclient/connection/tcp/detail/boundedGrowth.h"

namespace {

using quicclient::client::detail::appendWithin;

TEST(BoundedGrowthTest, FillsToTheCapHoldingAtMostOneAndAHalfCaps)
{
    for (const std::size_t cap : {std::size_t{1000}, std::size_t{65536 + 3}, std::size_t{1} << 22}) {
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65536}}) {
            if (piece > cap / 4) continue;
            SCOPED_TRACE("cap " + std::to_string(cap) + ", pieces of " + std::to_string(piece));
            const std::string bytes(piece, 'g');
            std::string buffer;
            std::size_t mostHeld = 0;
            while (buffer.size() + piece <= cap) {
                const std::size_t before = buffer.capacity();
                ASSERT_TRUE(appendWithin(buffer, bytes.data(), piece, cap));
                // While the bytes move, the old block and the new are both held.
                if (buffer.capacity() != before) mostHeld = std::max(mostHeld, before + buffer.capacity());
                ASSERT_LE(buffer.capacity(), cap);
            }
            EXPECT_LE(mostHeld, cap + cap / 2 + piece);
            const std::string full = buffer;
            EXPECT_FALSE(appendWithin(buffer, bytes.data(), cap - buffer.size() + 1, cap));
            EXPECT_EQ(buffer, full);
            EXPECT_TRUE(appendWithin(buffer, bytes.data(), cap - buffer.size(), cap));
            EXPECT_EQ(buffer.size(), cap);
        }
    }
}

} // namespace
