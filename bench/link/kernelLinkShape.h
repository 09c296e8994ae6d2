// The links kernel_link_bench emulates between two network namespaces, and
// the command lines that make them: each direction of the link is its own
// vde2 wirefilter (rate, one-way delay, random or burst loss, a drop-tail
// queue) between two VDE switches, each switch holding one tap device.
// Pure functions only: the unit test checks them without root.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nalo::bench {

struct KernelLinkShape {
    std::string name;
    double rateBitsPerSecond = 0;
    double rttMs = 0;             // base round trip: each direction delays half of it
    double lossPercent = 0;       // per direction
    double meanLossBurst = 0;     // 0: independent losses; else the mean burst length (Gilbert model)
    unsigned long queueBytes = 0; // the bottleneck's drop-tail queue, per direction
};

// 20 Mbit/s 50 ms clean and 1%; 50 Mbit/s 10 ms 0.1%; 10 Mbit/s 80 ms 3%;
// all with a 256 KB queue.
const std::vector<KernelLinkShape>& kernelLinkProfiles();
std::optional<KernelLinkShape> findKernelLink(const std::string& name);

// The wirefilter command line (without the program) for one direction:
// frames from the switch at fromSocket to the switch at toSocket, shaped by
// link, running as a daemon that writes its pid to pidFile.
std::vector<std::string> wirefilterArgs(const KernelLinkShape& link, const std::string& fromSocket,
                                        const std::string& toSocket, const std::string& pidFile);

// "rtt min/avg/max/mdev = 50.5/50.6/50.7/0.1 ms" in ping's output: the
// minimum round trip in ms, or nothing when the line is missing.
std::optional<double> pingMinRttMs(const std::string& pingOutput);

// A row's name for the table: "20M 50ms 1%".
std::string describe(const KernelLinkShape& link);

} // namespace nalo::bench
