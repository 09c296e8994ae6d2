#include "sessionReport.h"

#include <algorithm>
#include <cmath>

namespace nalo::tools {

double percentile(std::vector<double> samples, double q)
{
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const double rank = std::ceil(q * static_cast<double>(samples.size()));
    const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return samples[std::min(index, samples.size() - 1)];
}

std::string formatBytes(uint64_t bytes)
{
    char text[32];
    if (bytes >= 1000000)
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    else if (bytes >= 1000)
        std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
    else
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    return text;
}

std::string progressLine(const std::string& role, const std::string& channel, const StreamSessionProgress& p)
{
    char text[160];
    const double rate = p.seconds > 0 ? static_cast<double>(p.bytesEchoed) / 1e6 / p.seconds : 0;
    std::snprintf(text, sizeof text, "  %-6s %.1fs  %s sent %s, echoed %s, %.1f MB/s, imu_ samples back %llu",
                  role.c_str(), p.seconds, channel.c_str(), formatBytes(p.bytesSent).c_str(),
                  formatBytes(p.bytesEchoed).c_str(), rate, static_cast<unsigned long long>(p.imuEchoed));
    return text;
}

void printSummaryTable(FILE* out, const std::vector<SessionRow>& rows)
{
    std::fprintf(out, "%-7s %-5s %12s %12s %9s %10s %10s %10s  %s\n", "role", "chan", "sent", "echoed",
                 "MB/s", "imu p50", "imu p99", "connect", "result");
    for (const SessionRow& row : rows) {
        const StreamSessionResult& r = row.result;
        const double rate = r.seconds > 0 ? static_cast<double>(r.bytesEchoed) / 1e6 / r.seconds : 0;
        char p50[16] = "-", p99[16] = "-", connect[16] = "-";
        if (!r.imuRttMs.empty()) {
            std::snprintf(p50, sizeof p50, "%.2f ms", percentile(r.imuRttMs, 0.50));
            std::snprintf(p99, sizeof p99, "%.2f ms", percentile(r.imuRttMs, 0.99));
        }
        if (r.connectMs > 0) std::snprintf(connect, sizeof connect, "%.1f ms", r.connectMs);
        std::fprintf(out, "%-7s %-5s %12s %12s %9.1f %10s %10s %10s  %s\n", row.role.c_str(),
                     row.channel.c_str(), formatBytes(r.bytesSent).c_str(),
                     formatBytes(r.bytesEchoed).c_str(), rate, p50, p99, connect,
                     r.ok ? "ok" : ("FAILED: " + r.error).c_str());
    }
}

} // namespace nalo::tools
