// Channel: what a channel's name decides (slot, table index, priority,
// announcement, backlog key), for the known names and a few near misses.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quicclient/connection/channel.h"

namespace clienttest {
namespace {

using quicclient::client::Channel;
using quicclient::client::ChannelSlot;

// Builds a Channel from each name in a table and compares its answers with the row. Matching is
// exact: a change of case, a missing underscore or a trailing space gives the data slot, index 99
// and no priority.
TEST(ChannelTest, TheNameDecidesSlotIndexAndPriority)
{
    struct Case {
        std::string name;
        ChannelSlot slot;
        int index;
        std::optional<uint16_t> priority;
    };
    const std::vector<Case> cases = {
        {"vid_", ChannelSlot::Data, 1, std::nullopt},  {"imu_", ChannelSlot::Motion, 2, uint16_t{0xC000}},
        {"colr", ChannelSlot::Data, 10, std::nullopt}, {"dpth", ChannelSlot::Data, 11, std::nullopt},
        {"occ_", ChannelSlot::Data, 12, std::nullopt}, {"IMU_", ChannelSlot::Data, 99, std::nullopt},
        {"imu", ChannelSlot::Data, 99, std::nullopt},  {"imu_ ", ChannelSlot::Data, 99, std::nullopt},
        {"", ChannelSlot::Data, 99, std::nullopt},
    };
    for (const Case& c : cases) {
        // The quotes make the empty name and the trailing space visible when a row fails.
        SCOPED_TRACE("\"" + c.name + "\"");
        const Channel channel(c.name);
        EXPECT_EQ(channel.slot(), c.slot);
        EXPECT_EQ(channel.isMotion(), c.slot == ChannelSlot::Motion);
        EXPECT_EQ(channel.tableIndex(), c.index);
        EXPECT_EQ(channel.priority(), c.priority);
        // The name goes out and keys the backlog unchanged, even for names that share index 99.
        EXPECT_EQ(channel.announcement(), c.name);
        EXPECT_EQ(channel.backlogKey(), c.name);
    }
    // Compared as a std::string so that the characters count, not the pointers.
    EXPECT_EQ(std::string(Channel::MOTION_NAME), "imu_");
}

} // namespace
} // namespace clienttest
