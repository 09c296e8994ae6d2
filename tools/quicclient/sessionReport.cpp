/*
 * Turns what streaming sessions measured into output: a live progress line, a summary table with
 * detail lines under it, and a JSON object for each session. The functions keep no state and leave
 * the rows unchanged, so they can be called in any order. Table and JSON both rely on percentile()
 * and rateMissed(), so they agree on latencies and on missed rates. The text scales byte counts
 * with formatBytes(), while the JSON carries the plain numbers.
 */
#include "sessionReport.h"

#include <algorithm>
#include <cmath>
#include <csignal>

namespace nalo::tools {

namespace {

// Whether the session stayed below kRateMetShare of its target. Without a target there is nothing
// to miss, and a session that sent no frames is not judged either.
bool rateMissed(const SessionRow& row)
{
    return row.targetFps > 0 && row.result.framesSent > 0 &&
           row.result.achievedFps() < row.targetFps * kRateMetShare;
}

Json linkJson(const quicclient::client::LinkStats& s)
{
    return {{"rtt_us", s.rttUs},
            {"min_rtt_us", s.minRttUs},
            {"rtt_variance_us", s.rttVarianceUs},
            {"bandwidth_estimate_bps", s.bandwidthEstimateBitsPerSecond},
            {"congestion_window_bytes", s.congestionWindowBytes},
            {"bytes_in_flight", s.bytesInFlight},
            {"packets_sent", s.packetsSent},
            {"packets_lost", s.packetsLost},
            {"bytes_sent", s.bytesSent},
            {"bytes_received", s.bytesReceived},
            {"path_mtu", s.pathMtu}};
}

// Completion times stay in microseconds here, while channelStatsText() divides them by 1000: a
// value of 1500 is 1500 in the JSON and "1.50 ms" in the text.
Json channelStatsJson(const quicclient::client::ChannelStats& s)
{
    return {{"pending_bytes", s.pendingBytes},
            {"bytes_sent", s.bytesSent},
            {"bytes_acked", s.bytesAcked},
            {"sends", s.sends},
            {"sends_refused", s.sendsRefused},
            {"completion_p50_us", s.completionP50Us},
            {"completion_p99_us", s.completionP99Us},
            {"completion_samples", s.completionSamples}};
}

std::string channelStatsText(const std::string& name, const quicclient::client::ChannelStats& s)
{
    char text[200];
    // The strings from formatBytes() are temporaries that live until this call ends, so their
    // c_str() pointers stay valid. A longer text is cut at 199 characters rather than written past
    // the array.
    std::snprintf(text, sizeof text,
                  "%s sends %llu (refused %llu), acked %s of %s, completion p50 %.2f ms p99 %.2f ms",
                  name.c_str(), static_cast<unsigned long long>(s.sends),
                  static_cast<unsigned long long>(s.sendsRefused), formatBytes(s.bytesAcked).c_str(),
                  formatBytes(s.bytesSent).c_str(), s.completionP50Us / 1000.0, s.completionP99Us / 1000.0);
    return text;
}

} // namespace

// Nearest-rank percentile, which picks a measured sample and does not interpolate. For 4 samples,
// q = 0.5 gives rank 2, the second smallest; for 10 samples, 0.99 gives ceil(9.9) = 10, the
// largest. The vector is taken by value, so sorting leaves the caller's order alone. No samples
// give 0.
double percentile(std::vector<double> samples, double q)
{
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const double rank = std::ceil(q * static_cast<double>(samples.size()));
    // A q of 0 gives rank 0, and taking 1 from that as a size_t would wrap to a huge index. The
    // min on the next line bounds the other end, for a q above 1.
    const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return samples[std::min(index, samples.size() - 1)];
}

// Decimal units, matching the MB/s figures: 999 gives "999 B", 1500 gives "1.5 kB" and 2500000
// gives "2.5 MB".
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

std::string signalName(int signal)
{
    if (signal == SIGINT) return "SIGINT";
    if (signal == SIGTERM) return "SIGTERM";
    return "signal " + std::to_string(signal);
}

std::string progressLine(const std::string& role, const std::string& channel, const StreamSessionProgress& p)
{
    char text[160];
    // The mean over p.seconds, not the speed of the moment: 30000000 bytes echoed in 10 s give 3.0
    // MB/s. At 0 s the rate is 0, which avoids a division by zero.
    const double rate = p.seconds > 0 ? static_cast<double>(p.bytesEchoed) / 1e6 / p.seconds : 0;
    std::snprintf(text, sizeof text, "  %-6s %.1fs  %s sent %s, echoed %s, %.1f MB/s, imu_ samples back %llu",
                  role.c_str(), p.seconds, channel.c_str(), formatBytes(p.bytesSent).c_str(),
                  formatBytes(p.bytesEchoed).c_str(), rate, static_cast<unsigned long long>(p.imuEchoed));
    std::string line = text;
    if (p.migrations > 0)
        line += ", moved " + std::to_string(p.migrations) + "x" +
                (p.localAddress.empty() ? std::string() : " (now " + p.localAddress + ")");
    // A reconnect under way hides the count of earlier ones. Afterwards "resumed" stays on the
    // line for as long as reconnects is above 0.
    if (p.reconnecting)
        line += "  reconnecting\u2026";
    else if (p.reconnects > 0)
        line += "  resumed (reconnects " + std::to_string(p.reconnects) + ")";
    return line;
}

// The order decides: a failure hides a stop by signal, and a stop hides a missed rate, so this
// text gives only the weightiest of them.
std::string resultText(const SessionRow& row)
{
    const StreamSessionResult& r = row.result;
    if (!r.ok) return "FAILED: " + r.error;
    if (r.stoppedBySignal != 0) return "stopped (" + signalName(r.stoppedBySignal) + ")";
    return rateMissed(row) ? "ok, rate missed" : "ok";
}

// Goes over the rows once for each topic, so the table comes first and the lines on links, moves,
// datagrams, reconnects and missed rates follow in groups. Rows a topic does not concern are
// skipped there.
void printSummaryTable(FILE* out, const std::vector<SessionRow>& rows)
{
    std::fprintf(out, "%-7s %-5s %12s %12s %9s %10s %10s %10s  %s\n", "role", "chan", "sent", "echoed",
                 "MB/s", "imu p50", "imu p99", "connect", "result");
    for (const SessionRow& row : rows) {
        const StreamSessionResult& r = row.result;
        // A dash stands for a figure that was not measured. percentile() would give 0 for no
        // samples, which would read as a perfect round trip.
        char p50[24] = "-", p99[24] = "-", connect[24] = "-";
        if (!r.imuRttMs.empty()) {
            std::snprintf(p50, sizeof p50, "%.2f ms", percentile(r.imuRttMs, 0.50));
            std::snprintf(p99, sizeof p99, "%.2f ms", percentile(r.imuRttMs, 0.99));
        }
        if (r.connectMs > 0) std::snprintf(connect, sizeof connect, "%.1f ms", r.connectMs);
        std::fprintf(out, "%-7s %-5s %12s %12s %9.1f %10s %10s %10s  %s\n", row.role.c_str(),
                     row.channel.c_str(), formatBytes(r.bytesSent).c_str(),
                     formatBytes(r.bytesEchoed).c_str(), r.echoedMBps(), p50, p99, connect,
                     resultText(row).c_str());
    }
    for (const SessionRow& row : rows) {
        const quicclient::client::LinkStats& l = row.result.link;
        if (l.packetsSent == 0) continue; // never connected
        std::fprintf(out,
                     "%s %s: link rtt %.2f ms (min %.2f, variance %.2f), bandwidth estimate %.1f Mbit/s, "
                     "cwnd %s, in flight %s, lost %llu of %llu packets, path MTU %u\n",
                     row.role.c_str(), row.channel.c_str(), l.rttUs / 1000.0, l.minRttUs / 1000.0,
                     l.rttVarianceUs / 1000.0, l.bandwidthEstimateBitsPerSecond / 1e6,
                     formatBytes(l.congestionWindowBytes).c_str(), formatBytes(l.bytesInFlight).c_str(),
                     static_cast<unsigned long long>(l.packetsLost),
                     static_cast<unsigned long long>(l.packetsSent), static_cast<unsigned>(l.pathMtu));
        std::fprintf(out, "%s %s: %s; %s\n", row.role.c_str(), row.channel.c_str(),
                     channelStatsText(row.channel, row.result.dataStats).c_str(),
                     channelStatsText("imu_", row.result.imuStats).c_str());
    }
    for (const SessionRow& row : rows) {
        const StreamSessionResult& r = row.result;
        if (!r.migrationAsked) continue;
        std::fprintf(out, "%s %s: migrations %llu (refused %llu), local address %s -> %s\n", row.role.c_str(),
                     row.channel.c_str(), static_cast<unsigned long long>(r.migrations),
                     static_cast<unsigned long long>(r.migrationsRefused),
                     r.localBefore.empty() ? "-" : r.localBefore.c_str(),
                     r.localAfter.empty() ? "-" : r.localAfter.c_str());
    }
    for (const SessionRow& row : rows) {
        const StreamSessionResult& r = row.result;
        if (!r.imuDatagramsAsked) continue;
        // imuDatagramsAsked tells what was wanted, imuDelivery what was used. QUIC does not resend
        // lost datagrams, so the samples that came back are set against those sent.
        if (r.imuDelivery == "datagram")
            std::fprintf(out, "%s imu_: as datagrams, %llu of %llu samples back\n", row.role.c_str(),
                         static_cast<unsigned long long>(r.imuEchoed),
                         static_cast<unsigned long long>(r.imuSent));
        else
            std::fprintf(out, "%s imu_: on its stream (the server takes no datagrams)\n", row.role.c_str());
    }
    for (const SessionRow& row : rows) {
        const StreamSessionResult& r = row.result;
        if (!r.reconnectEnabled) continue;
        std::fprintf(out, "%s %s: reconnects %llu; refused while reconnecting %llu; echo lost in flight %s\n",
                     row.role.c_str(), row.channel.c_str(), static_cast<unsigned long long>(r.reconnects),
                     static_cast<unsigned long long>(r.refusedWhileReconnecting),
                     formatBytes(r.bytesLostInReconnects).c_str());
    }
    for (const SessionRow& row : rows) {
        if (!rateMissed(row)) continue;
        // The mean size of the frames sent turns frames/s into MB/s. 30000000 bytes in 1000 frames
        // make 0.03 MB each, so a target of 100 frames/s shows as 3.0 MB/s and 80 achieved as 2.4
        // MB/s.
        const double frameMB =
            row.result.framesSent > 0
                ? static_cast<double>(row.result.bytesSent) / static_cast<double>(row.result.framesSent) / 1e6
                : 0;
        std::fprintf(
            out, "%s %s: rate missed: target %.0f frames/s (%.1f MB/s), achieved %.0f frames/s (%.1f MB/s)\n",
            row.role.c_str(), row.channel.c_str(), row.targetFps, row.targetFps * frameMB,
            row.result.achievedFps(), row.result.achievedFps() * frameMB);
    }
}

// Builds the object for one session. Round-trip and connect times that were not measured are null,
// and the "migration", "rate" and "reconnect" objects exist only when the session asked for them,
// so a reader has to test for these keys.
Json sessionJson(const SessionRow& row)
{
    const StreamSessionResult& r = row.result;
    Json data = {{"name", row.channel},
                 {"sent_bytes", r.bytesSent},
                 {"echoed_bytes", r.bytesEchoed},
                 {"frames_sent", r.framesSent},
                 {"mb_per_s", r.echoedMBps()},
                 {"stats", channelStatsJson(r.dataStats)}};
    Json imu = {{"name", "imu_"},
                {"sent_samples", r.imuSent},
                {"echoed_samples", r.imuEchoed},
                {"delivery", r.imuDelivery},
                {"stats", channelStatsJson(r.imuStats)}};
    imu["rtt_p50_ms"] = r.imuRttMs.empty() ? Json() : Json(percentile(r.imuRttMs, 0.50));
    imu["rtt_p99_ms"] = r.imuRttMs.empty() ? Json() : Json(percentile(r.imuRttMs, 0.99));
    Json session = {{"role", row.role},
                    {"channels", Json::array({data, imu})},
                    {"connect_ms", r.connectMs > 0 ? Json(r.connectMs) : Json()},
                    {"seconds", r.seconds},
                    {"send_seconds", r.sendSeconds},
                    // Intact means something came back and all of it matched:
                    // a run with no echo at all has nothing intact to show.
                    {"echo_intact", r.echoIntact && (r.bytesEchoed > 0 || r.imuEchoed > 0)},
                    {"link", linkJson(r.link)}};
    if (r.migrationAsked)
        session["migration"] = {{"migrations", r.migrations},
                                {"refused", r.migrationsRefused},
                                {"local_before", r.localBefore.empty() ? Json() : Json(r.localBefore)},
                                {"local_after", r.localAfter.empty() ? Json() : Json(r.localAfter)}};
    if (row.targetFps > 0)
        session["rate"] = {
            {"target_fps", row.targetFps}, {"achieved_fps", r.achievedFps()}, {"met", !rateMissed(row)}};
    if (r.reconnectEnabled)
        session["reconnect"] = {{"reconnects", r.reconnects},
                                {"refused_while_reconnecting", r.refusedWhileReconnecting},
                                {"lost_in_flight_bytes", r.bytesLostInReconnects}};
    // Tested in the same order as in resultText(), but a missed rate leaves the result at "ok"
    // here and shows only as "met": false under "rate".
    session["result"] = !r.ok ? "failed" : r.stoppedBySignal != 0 ? "stopped" : "ok";
    session["reason"] = !r.ok                    ? Json(r.error)
                        : r.stoppedBySignal != 0 ? Json(signalName(r.stoppedBySignal))
                                                 : Json();
    return session;
}

} // namespace nalo::tools
