#pragma once

// Channel: the rules of one named channel, decided from its name in one
// place. A channel is carried on a stream that starts with the channel's
// name (its announcement); the connection keeps one dedicated stream per
// slot, "imu_" in the motion slot and every other name in the data slot;
// the motion channel's stream is served ahead of the others; the client
// counts each channel's bytes in flight under its name (its backlog, with
// an optional cap).

#include <msquic.h>

#include <cstdint>
#include <optional>
#include <string>

#include "quicclient/export.h"

namespace quicclient::client {

// The connection's two dedicated stream slots.
enum class ChannelSlot {
    Motion, // "imu_"
    Data,   // every other channel name
};

class NALO_EXPORT Channel {
public:
    // The motion channel's name: small samples wanted now.
    static constexpr const char* MOTION_NAME = "imu_";
    // Stream-table index of a name outside the known ones.
    static constexpr int OTHER_TABLE_INDEX = 99;

    explicit Channel(std::string name);

    const std::string& name() const { return name_; }
    ChannelSlot slot() const { return isMotion() ? ChannelSlot::Motion : ChannelSlot::Data; }
    bool isMotion() const;
    // Key of the connection's stream table (not the QUIC stream id): "vid_"
    // 1, "imu_" 2, "colr" 10, "dpth" 11, "occ_" 12, anything else 99.
    int tableIndex() const;
    // The scheduling priority its stream is given when it opens; nothing
    // keeps msquic's default.
    std::optional<uint16_t> priority() const;
    // The stream's first bytes: the name alone, no terminator, no length.
    const std::string& announcement() const { return name_; }
    // Under which name the channel's bytes in flight (and their cap) count.
    const std::string& backlogKey() const { return name_; }

private:
    std::string name_;
};

} // namespace quicclient::client
