// The client library against the sample media server through the link
// emulator: goodput against the link rate, "imu_" round-trip and one-way
// delay over the base delay while "vid_" saturates, recovery after an
// outage; and the reference, a plain UDP blast through the same shaping.
#pragma once

#include "bench/link/imuArrivals.h"
#include "tools/linkemu/linkProfiles.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nalo::bench {

struct LinkRun {
    bool ok = false;
    std::string error;
    double goodputShare = 0;   // echoed bits per second each way / link rate
    double imuExcessP50Ms = 0; // imu_ round trip minus the base RTT
    double imuExcessP99Ms = 0;
    uint64_t imuEchoed = 0;
    // One way over the base one-way delay (half the RTT): client to server
    // arrival, and server arrival to the echo at the client.
    double imuUpExcessP50Ms = 0, imuUpExcessP99Ms = 0;
    double imuDownExcessP50Ms = 0, imuDownExcessP99Ms = 0;
    uint64_t imuArrived = 0;     // samples seen at the server
    double recoverySeconds = -1; // after the outage ends until echoes move again; -1: never
    double udpBlastShare = 0;    // reference: UDP through the same shaping / link rate
};

struct LinkRunOptions {
    double seconds = 3; // per measurement
    double outageSeconds = 2;
    unsigned imuPerSecond = 1000;
    size_t frameBytes = 64 * 1024;
    bool realtime = false; // the client library's realtime mode
};

// One pass of every figure on one link; serverPort is the media server's,
// and arrivals the log its payload observer feeds.
LinkRun runLinkFigures(uint16_t serverPort, ImuArrivalLog& arrivals, const linkemu::LinkShape& link,
                       const LinkRunOptions& options);

// Reference: 1200-byte datagrams sent at 1.25x the link rate through a fresh
// emulator with link's shaping (loss included) to a counting socket.
double measureUdpBlastShare(const linkemu::LinkShape& link, double seconds);

} // namespace nalo::bench
