#include "tools/linkemu/linkProfiles.h"

#include <chrono>

namespace nalo::linkemu {
namespace {

Duration milliseconds(double ms)
{
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms));
}

LinkSpec lossFree(LinkSpec spec)
{
    spec.lossRate = 0;
    spec.burst = BurstLoss{};
    return spec;
}

std::vector<NamedLink> makeLinks()
{
    LinkSpec wifi;
    wifi.rateBitsPerSecond = 50e6;
    wifi.rttMs = 10;
    wifi.lossRate = 0.001;
    wifi.queueMs = 50;

    LinkSpec lte;
    lte.rateBitsPerSecond = 20e6;
    lte.rttMs = 50;
    lte.lossRate = 0.01;
    lte.queueMs = 200;

    // About 3% in all: 1.4% at random, plus bursts of ~3 datagrams (half of
    // them lost) entered once in a hundred.
    LinkSpec lossy;
    lossy.rateBitsPerSecond = 10e6;
    lossy.rttMs = 80;
    lossy.lossRate = 0.014;
    lossy.burst = BurstLoss{0.01, 0.3, 0.5};
    lossy.queueMs = 100;

    return {{"wifi", wifi},
            {"lte", lte},
            {"lossy", lossy},
            {"wifi-clean", lossFree(wifi)},
            {"lte-clean", lossFree(lte)},
            {"lossy-clean", lossFree(lossy)}};
}

} // namespace

LinkProfile makeProfile(const LinkSpec& spec)
{
    LinkDirection d;
    d.rateBitsPerSecond = spec.rateBitsPerSecond;
    d.delay = milliseconds(spec.rttMs / 2);
    d.jitter = milliseconds(spec.jitterMs);
    d.lossRate = spec.lossRate;
    d.burst = spec.burst;
    d.reorderRate = spec.reorderRate;
    d.queueBytes = spec.rateBitsPerSecond > 0
                       ? static_cast<size_t>(spec.rateBitsPerSecond / 8 * spec.queueMs / 1000)
                       : 0;
    LinkProfile profile;
    profile.up = d;
    profile.up.seed = spec.seed;
    profile.down = d;
    profile.down.seed = spec.seed ^ 0x9e3779b9u;
    return profile;
}

const std::vector<NamedLink>& namedLinks()
{
    static const std::vector<NamedLink> links = makeLinks();
    return links;
}

std::optional<LinkSpec> findLink(const std::string& name)
{
    for (const NamedLink& link : namedLinks()) {
        if (link.name == name) return link.spec;
    }
    return std::nullopt;
}

double meanLossRate(const LinkSpec& spec)
{
    const BurstLoss& b = spec.burst;
    const double bad = b.goodToBad > 0 ? b.goodToBad / (b.goodToBad + b.badToGood) : 0;
    return bad * b.lossInBad + (1 - bad) * spec.lossRate;
}

} // namespace nalo::linkemu
