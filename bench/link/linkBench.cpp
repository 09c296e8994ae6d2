/*
 * Measures one link by running client sessions against the media server through link emulators,
 * then a plain UDP blast as the reference. Three sessions run one after another: saturating video
 * for goodput, video with IMU samples for delays, and video with an outage for recovery. Each gets
 * a fresh emulator, so no queue or outage carries over to the next. The delay figures join two
 * sources: the arrival log filled at the server and the round trips the client session returns,
 * matched by sequence number. A failure in either of the first two sessions ends the pass early
 * with an error text.
 */
#include "bench/link/linkBench.h"

#include "bench/client/clientBench.h"
#include "bench/link/linkBenchShared.h"
#include "streamSession.h"
#include "tools/common/uniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace nalo::bench {
namespace {

// Fractions of a millisecond are cut off: 0.5 s gives 500 ms, 0.0015 s gives 1 ms.
std::chrono::milliseconds ms(double seconds)
{
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

// The duration is a parameter of its own because the outage session runs longer than
// options.seconds.
tools::StreamSessionConfig session(uint16_t port, const LinkRunOptions& options, double seconds, bool withImu)
{
    tools::StreamSessionConfig config;
    config.port = port;
    config.channel = "vid_";
    config.frameSize = options.frameBytes;
    config.framesPerSecond = 0;
    config.withImu = withImu;
    config.imuPerSecond = options.imuPerSecond;
    config.duration = ms(seconds);
    config.realtime = options.realtime;
    return config;
}

// The two lists are not aligned by index: a sample whose sequence number has no round trip adds to
// upMs alone.
struct OneWayDelays {
    std::vector<double> upMs, downMs;
};

// Upstream: arrival at the server minus the send stamp. Downstream: the
// sample's round trip minus its upstream part (the server echoes a sample
// as it takes it in). rttMs[i] is the round trip of sample i.
OneWayDelays oneWayDelays(const std::vector<ImuArrival>& arrivals, const std::vector<double>& rttMs)
{
    OneWayDelays out;
    for (const ImuArrival& a : arrivals) {
        if (a.arrivedNs < a.stamp.sentNs) continue; // not a sample of this session
        // Both stamps are in nanoseconds and must come from one clock. Sent at 1000000 and arrived
        // at 27000000 gives 26 ms up; with a round trip of 55 ms, the way down is 29 ms.
        const double up = static_cast<double>(a.arrivedNs - a.stamp.sentNs) / 1e6;
        out.upMs.push_back(up);
        if (a.stamp.seq < rttMs.size()) out.downMs.push_back(rttMs[a.stamp.seq] - up);
    }
    return out;
}

} // namespace

// The sink is bound first because the emulator needs its port to forward to, and the source then
// connects to the emulator's port. Destruction runs in reverse, so the emulator is gone before the
// sink closes.
double measureUdpBlastShare(const linkemu::LinkShape& link, double seconds)
{
    tools::UniqueFd sink = linkemu::bindLoopbackUdp(0, false);
    linkemu::LinkEmulator emulator(linkemu::boundPort(sink.get()), linkemu::makeProfile(link));
    tools::UniqueFd source = linkemu::bindLoopbackUdp(0, false);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(emulator.port());
    ::connect(source.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    return blastAndCount(source.get(), sink.get(), link.rateBitsPerSecond, seconds).bitsPerSecond() /
           link.rateBitsPerSecond;
}

LinkRun runLinkFigures(uint16_t serverPort, ImuArrivalLog& arrivals, const linkemu::LinkShape& link,
                       const LinkRunOptions& options)
{
    LinkRun out;
    const double rate = link.rateBitsPerSecond;
    {
        linkemu::LinkEmulator emulator(serverPort, linkemu::makeProfile(link));
        const tools::StreamSessionResult goodput =
            tools::runStreamSession(session(emulator.port(), options, options.seconds, false), nullptr);
        if (!goodput.ok) {
            out.error = "vid_ goodput: " + goodput.error;
            return out;
        }
        // For example 7125000 bytes echoed in 3 s are 19 Mbit/s, a share of 0.95 on a 20 Mbit/s
        // link. A session of zero length gives 0 instead of a division by zero.
        out.goodputShare = goodput.seconds > 0 ? goodput.bytesEchoed * 8.0 / goodput.seconds / rate : 0;
    }
    {
        linkemu::LinkEmulator emulator(serverPort, linkemu::makeProfile(link));
        // The log must hold this session's samples alone, since their sequence numbers index this
        // session's round trips.
        arrivals.clear();
        const tools::StreamSessionResult imu =
            tools::runStreamSession(session(emulator.port(), options, options.seconds, true), nullptr);
        if (!imu.ok) {
            out.error = "imu_ under vid_: " + imu.error;
            return out;
        }
        out.imuEchoed = imu.imuEchoed;
        // Subtracting the base leaves the delay the load adds: a median of 62 ms on a 50 ms link
        // is reported as 12.
        out.imuExcessP50Ms = percentile(imu.imuRttMs, 0.50) - link.rttMs;
        out.imuExcessP99Ms = percentile(imu.imuRttMs, 0.99) - link.rttMs;
        const OneWayDelays oneWay = oneWayDelays(arrivals.arrivals(), imu.imuRttMs);
        if (oneWay.upMs.empty()) {
            out.error = "imu_ under vid_: no sample seen arriving at the server";
            return out;
        }
        const double base = link.rttMs / 2;
        out.imuArrived = oneWay.upMs.size();
        out.imuUpExcessP50Ms = percentile(oneWay.upMs, 0.50) - base;
        out.imuUpExcessP99Ms = percentile(oneWay.upMs, 0.99) - base;
        out.imuDownExcessP50Ms = percentile(oneWay.downMs, 0.50) - base;
        out.imuDownExcessP99Ms = percentile(oneWay.downMs, 0.99) - base;
    }
    {
        // vid_ runs for a second, the link goes dark for the outage, and the
        // session goes on long enough to see the echo resume.
        linkemu::LinkEmulator emulator(serverPort, linkemu::makeProfile(link));
        const double outageAt = 1.0;
        // With the default outage of 2 s the link is dark from about 1 s to 3 s, and the session
        // ends at 7 s.
        const double outageEnd = outageAt + options.outageSeconds;
        bool started = false;
        uint64_t echoedAtEnd = 0;
        bool haveEnd = false;
        auto progress = [&](const tools::StreamSessionProgress& p) {
            if (!started && p.seconds >= outageAt) {
                emulator.outage(std::chrono::duration_cast<linkemu::Duration>(
                    std::chrono::duration<double>(options.outageSeconds)));
                started = true;
            }
            if (started && !haveEnd && p.seconds >= outageEnd) {
                // The baseline is the first progress report at or after the outage's end; recovery
                // is the first later report with more bytes than this. If none comes,
                // recoverySeconds keeps its initial -1.
                echoedAtEnd = p.bytesEchoed;
                haveEnd = true;
            } else if (haveEnd && out.recoverySeconds < 0 && p.bytesEchoed > echoedAtEnd) {
                out.recoverySeconds = p.seconds - outageEnd; // an upper bound, to the resolution
            }
        };
        tools::runStreamSession(session(emulator.port(), options, outageEnd + 4.0, false), progress);
    }
    out.udpBlastShare = measureUdpBlastShare(link, options.seconds);
    out.ok = true;
    return out;
}

} // namespace nalo::bench
