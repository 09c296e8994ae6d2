#include "quicclient/connection/channel.h"

#include <utility>

namespace quicclient::client {

namespace {

// imu_ samples are small and wanted now: our sender serves them ahead of
// the video stream (msquic's default priority is 0x7FFF). Local scheduling
// only; nothing on the wire changes.
constexpr uint16_t kMotionStreamPriority = 0xC000;

struct TableEntry {
    const char* name;
    int index;
};
// Compared whole and case-sensitively, in this order.
constexpr TableEntry kTableIndices[] = {{"vid_", 1}, {"imu_", 2}, {"colr", 10}, {"dpth", 11}, {"occ_", 12}};

} // namespace

Channel::Channel(std::string name) : name_(std::move(name)) {}

bool Channel::isMotion() const
{
    return name_ == MOTION_NAME;
}

int Channel::tableIndex() const
{
    for (const TableEntry& entry : kTableIndices) {
        if (name_ == entry.name) {
            return entry.index;
        }
    }
    return OTHER_TABLE_INDEX;
}

std::optional<uint16_t> Channel::priority() const
{
    if (isMotion()) {
        return kMotionStreamPriority;
    }
    return std::nullopt;
}

} // namespace quicclient::client
