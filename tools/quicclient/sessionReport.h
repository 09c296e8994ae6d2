// Figures and the summary table printed after streaming sessions.
#pragma once

#include "streamSession.h"

#include <cstdio>
#include <string>
#include <vector>

namespace nalo::tools {

// The q-quantile (0..1) by nearest rank; 0 for no samples.
double percentile(std::vector<double> samples, double q);

struct SessionRow {
    std::string role;
    std::string channel;
    StreamSessionResult result;
};

// One row per session: role, channel, bytes echoed, MB/s, imu round trip
// p50/p99, connect time, and OK or the failure.
void printSummaryTable(FILE* out, const std::vector<SessionRow>& rows);

// "12.3 MB" style byte counts (MB = 10^6 bytes, as MB/s below).
std::string formatBytes(uint64_t bytes);

// The live line of a running session.
std::string progressLine(const std::string& role, const std::string& channel, const StreamSessionProgress& p);

} // namespace nalo::tools
