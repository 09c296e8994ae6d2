// Named access links the benchmarks and the linkemu program share. Each
// direction gets half the round-trip time and the same rate, loss and queue.
#pragma once

#include "tools/linkemu/linkEmulator.h"

#include <optional>
#include <string>
#include <vector>

namespace nalo::linkemu {

struct LinkShape {
    double rateBitsPerSecond = 0;
    double rttMs = 0;
    double lossRate = 0;  // random loss per direction
    BurstLoss burst;      // goodToBad 0: none
    double queueMs = 100; // bottleneck queue, in time at the link rate
    double jitterMs = 0;
    double reorderRate = 0;
    uint32_t seed = 1;
};

LinkProfile makeProfile(const LinkShape& shape);

struct NamedLink {
    std::string name;
    LinkShape shape;
};

// The mobile links "20m50-clean", "20m50-loss1", "50m10-loss0.1" and
// "10m80-loss3" (rate in Mbit/s, RTT in ms, random loss in %, 256 KiB
// queue); "wifi", "lte", "lossy", and the same links without loss
// ("wifi-clean", "lte-clean", "lossy-clean").
const std::vector<NamedLink>& namedLinks();
std::optional<LinkShape> findLink(const std::string& name);

// Average share of datagrams lost by one direction (random and burst).
double meanLossRate(const LinkShape& shape);

} // namespace nalo::linkemu
