// What both link benchmarks share: the option lists, the process-wide
// congestion controller, min / median figures, the report they print, and
// the paced UDP blast that checks a link's rate.
#pragma once

#include "msquic.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace nalo::bench {

// The options every same-run comparison bench takes: --seconds (of a run,
// or of a phase), --repeat and --realtime yes|no.
struct RunOptions {
    double seconds = 5;
    size_t repeat = 3;
    bool realtime = false;
};
// Takes one "--name value" pair into o; false when it is not one of those
// three or its value is out of range (seconds from minSeconds to 60,
// repeat 1 to 20).
bool parseRunOption(const std::string& name, const std::string& value, double minSeconds, RunOptions& o);

// "a,b,c" as {"a", "b", "c"}.
std::vector<std::string> splitList(const std::string& text);

// Sets the congestion controller ("cubic" or "bbr") every later
// configuration of this process starts from; the client library reads the
// same global settings (one transport per process).
bool selectCongestionControl(const QUIC_API_TABLE* api, const std::string& algorithm);

// One figure over the repeats.
struct Figure {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    double min() const;
    double median() const;
};

// The lines of a report, each also written to stderr as the run goes on.
class Report {
public:
    template <class... Values>
    void line(const char* format, Values... values)
    {
        char text[512];
        std::snprintf(text, sizeof text, format, values...);
        text_ += text;
        text_ += '\n';
        std::fprintf(stderr, "%s\n", text);
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

struct BlastCount {
    uint64_t bytes = 0;
    double seconds = 0; // from the first datagram counted to the last
    double bitsPerSecond() const { return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds : 0; }
};

// 1200-byte datagrams on the connected sendFd, offered at 1.25x
// rateBitsPerSecond for `seconds`, counted as they arrive on receiveFd
// (the same socket for an echo) until it has been quiet for a while.
BlastCount blastAndCount(int sendFd, int receiveFd, double rateBitsPerSecond, double seconds);

} // namespace nalo::bench
