// The send scheduler alone: the highest priority is always served first,
// streams of one priority take turns packet by packet (a stream that always
// has data cannot keep the front), a stream that leaves or waits for credit
// gives the front to the next, and a priority changed while queued takes
// effect at the stream's next turn.
#include "api/sendScheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nalo::transport_test {
namespace {

using Scheduler = nalo::transport::BasicSendScheduler<char>;

// Serves `packets` packets: each turn the front feeds one and rotates at
// its priority; returns who fed them, in order.
std::string serve(Scheduler& s, size_t packets, uint16_t (*priorityOf)(char))
{
    std::string order;
    for (size_t i = 0; i < packets && !s.empty(); ++i) {
        const char front = s.front();
        order += front;
        s.rotateFront(priorityOf(front));
    }
    return order;
}

uint16_t fixedPriority(char name)
{
    // Upper-case streams are urgent (like a motion channel), lower-case bulk.
    return name >= 'A' && name <= 'Z' ? 0xC000 : 0x7FFF;
}

TEST(SendScheduler, ServesTheHighestPriorityFirstAndRotatesWithinOne)
{
    struct Case {
        std::vector<char> joins; // in join order
        size_t packets;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{'a'}, 3, "aaa"},
        {{'a', 'b', 'c'}, 7, "abcabca"},
        {{'a', 'B', 'c'}, 3, "BBB"},        // the urgent one keeps the front while it has data
        {{'a', 'b', 'C', 'D'}, 5, "CDCDC"}, // urgent ones rotate among themselves
    };
    for (const Case& c : cases) {
        Scheduler s;
        for (char name : c.joins) s.push(name, fixedPriority(name));
        EXPECT_EQ(serve(s, c.packets, fixedPriority), c.expected)
            << std::string(c.joins.begin(), c.joins.end());
    }
}

TEST(SendScheduler, LeavingGivesTheFrontToTheNextOfTheSamePriorityThenToLowerOnes)
{
    Scheduler s;
    s.push('a', 0x7FFF);
    s.push('B', 0xC000);
    s.push('C', 0xC000);
    s.push('b', 0x7FFF);
    EXPECT_EQ(s.front(), 'B');
    EXPECT_EQ(s.frontPriority(), 0xC000);
    s.popFront(); // B sent its last byte
    EXPECT_EQ(s.front(), 'C');
    s.popFront(); // C waits for stream credit
    EXPECT_EQ(s.front(), 'a');
    EXPECT_EQ(s.frontPriority(), 0x7FFF);
    s.rotateFront(0x7FFF);
    EXPECT_EQ(s.front(), 'b');
    s.push('C', 0xC000); // credit came: C is back in front of the bulk streams
    EXPECT_EQ(s.front(), 'C');
    s.remove('C'); // C ended while queued: the bulk streams are next again
    EXPECT_EQ(s.front(), 'b');
    s.remove('z'); // not queued: nothing changes
    EXPECT_EQ(s.front(), 'b');
    s.clear();
    EXPECT_TRUE(s.empty());
}

TEST(SendScheduler, APriorityChangedWhileQueuedAppliesAtTheNextTurn)
{
    Scheduler s;
    s.push('a', 0x7FFF);
    s.push('b', 0x7FFF);
    // a was raised while queued: it finishes this turn where it was, then
    // rotates into the higher priority and keeps the front from there on.
    EXPECT_EQ(s.front(), 'a');
    s.rotateFront(0xC000);
    EXPECT_EQ(s.front(), 'a');
    EXPECT_EQ(s.frontPriority(), 0xC000);
    s.rotateFront(0x1000); // lowered below b
    EXPECT_EQ(s.front(), 'b');
    s.popFront();
    EXPECT_EQ(s.front(), 'a');
    s.popFront();
    EXPECT_TRUE(s.empty());
}

} // namespace
} // namespace nalo::transport_test
