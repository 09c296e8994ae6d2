/*
 * Adds up bytes per channel under one mutex, creating a channel's entry on first use in either
 * direction, and hands readers a copy.
 */
#include "channelStatsBook.h"

namespace nalo::tools {

void ChannelStatsBook::addIn(const std::string& channel, uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ChannelStats& s = byChannel_[channel];
    s.channel = channel;
    s.bytesIn += bytes;
}

void ChannelStatsBook::addOut(const std::string& channel, uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ChannelStats& s = byChannel_[channel];
    s.channel = channel;
    s.bytesOut += bytes;
}

std::vector<ChannelStats> ChannelStatsBook::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ChannelStats> out;
    out.reserve(byChannel_.size());
    // Copied under the lock, so the caller can read it freely; entries come out sorted by channel
    // name.
    for (const auto& entry : byChannel_) out.push_back(entry.second);
    return out;
}

} // namespace nalo::tools
