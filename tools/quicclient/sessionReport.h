// Figures, the summary table and the JSON form of streaming sessions.
#pragma once

#include "jsonOutput.h"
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
    double targetFps = 0; // --rate, 0 when none was asked for
};

// "ok", "ok, rate missed", "stopped (SIGINT)" or "FAILED: reason".
std::string resultText(const SessionRow& row);

// One row per session: role, channel, bytes sent and echoed, MB/s, imu round
// trip p50/p99, connect time and the result; then a line for each session
// whose --rate was missed (target against achieved).
void printSummaryTable(FILE* out, const std::vector<SessionRow>& rows);

// The session as a JSON object (docs/cli.md describes the fields).
Json sessionJson(const SessionRow& row);

// "12.3 MB" style byte counts (MB = 10^6 bytes, as MB/s below).
std::string formatBytes(uint64_t bytes);

// The live line of a running session.
std::string progressLine(const std::string& role, const std::string& channel, const StreamSessionProgress& p);

// A signal's name for the summary ("SIGINT").
std::string signalName(int signal);

} // namespace nalo::tools
