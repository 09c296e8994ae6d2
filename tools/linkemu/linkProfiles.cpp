#include "tools/linkemu/linkProfiles.h"

#include <chrono>

namespace nalo::linkemu {
namespace {

// The bottleneck queue of the mobile links, in bytes.
constexpr double kMobileQueueBytes = 256 * 1024;

Duration milliseconds(double ms)
{
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms));
}

LinkShape lossFree(LinkShape shape)
{
    shape.lossRate = 0;
    shape.burst = BurstLoss{};
    return shape;
}

std::vector<NamedLink> makeLinks()
{
    LinkShape wifi;
    wifi.rateBitsPerSecond = 50e6;
    wifi.rttMs = 10;
    wifi.lossRate = 0.001;
    wifi.queueMs = 50;

    LinkShape lte;
    lte.rateBitsPerSecond = 20e6;
    lte.rttMs = 50;
    lte.lossRate = 0.01;
    lte.queueMs = 200;

    // About 3% in all: 1.4% at random, plus bursts of ~3 datagrams (half of
    // them lost) entered once in a hundred.
    LinkShape lossy;
    lossy.rateBitsPerSecond = 10e6;
    lossy.rttMs = 80;
    lossy.lossRate = 0.014;
    lossy.burst = BurstLoss{0.01, 0.3, 0.5};
    lossy.queueMs = 100;

    // Mobile links measured against kernel TCP, each with a 256 KiB
    // drop-tail queue: 20 Mbit/s at 50 ms, clean and at 1% random loss;
    // 50 Mbit/s at 10 ms with 0.1%; 10 Mbit/s at 80 ms with 3%.
    const auto mobile = [](double mbits, double rttMs, double loss) {
        LinkShape shape;
        shape.rateBitsPerSecond = mbits * 1e6;
        shape.rttMs = rttMs;
        shape.lossRate = loss;
        shape.queueMs = kMobileQueueBytes * 8 / shape.rateBitsPerSecond * 1000;
        return shape;
    };

    return {{"20m50-clean", mobile(20, 50, 0)},
            {"20m50-loss1", mobile(20, 50, 0.01)},
            {"50m10-loss0.1", mobile(50, 10, 0.001)},
            {"10m80-loss3", mobile(10, 80, 0.03)},
            {"wifi", wifi},
            {"lte", lte},
            {"lossy", lossy},
            {"wifi-clean", lossFree(wifi)},
            {"lte-clean", lossFree(lte)},
            {"lossy-clean", lossFree(lossy)}};
}

} // namespace

LinkProfile makeProfile(const LinkShape& shape)
{
    LinkDirection d;
    d.rateBitsPerSecond = shape.rateBitsPerSecond;
    d.delay = milliseconds(shape.rttMs / 2);
    d.jitter = milliseconds(shape.jitterMs);
    d.lossRate = shape.lossRate;
    d.burst = shape.burst;
    d.reorderRate = shape.reorderRate;
    // Turns queue time into bytes at the link rate: 50 Mbit/s and 50 ms give 50e6 / 8 * 50 / 1000
    // = 312500. Without a rate limit no queue forms, and 0 means unbounded.
    d.queueBytes = shape.rateBitsPerSecond > 0
                       ? static_cast<size_t>(shape.rateBitsPerSecond / 8 * shape.queueMs / 1000)
                       : 0;
    LinkProfile profile;
    profile.up = d;
    profile.up.seed = shape.seed;
    profile.down = d;
    // The XOR makes the two seeds differ, so the directions do not draw identical losses, yet both
    // follow from one seed.
    profile.down.seed = shape.seed ^ 0x9e3779b9u;
    return profile;
}

const std::vector<NamedLink>& namedLinks()
{
    static const std::vector<NamedLink> links = makeLinks();
    return links;
}

std::optional<LinkShape> findLink(const std::string& name)
{
    for (const NamedLink& link : namedLinks()) {
        if (link.name == name) return link.shape;
    }
    return std::nullopt;
}

double meanLossRate(const LinkShape& shape)
{
    // Weights each state's loss by the share of time spent in it. For "lossy", bad is 0.01 / 0.31,
    // about 0.032, so the mean is 0.032 * 0.5 + 0.968 * 0.014, about 0.03.
    const BurstLoss& b = shape.burst;
    const double bad = b.goodToBad > 0 ? b.goodToBad / (b.goodToBad + b.badToGood) : 0;
    return bad * b.lossInBad + (1 - bad) * shape.lossRate;
}

} // namespace nalo::linkemu
