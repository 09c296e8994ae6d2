// quicclient stream: one streaming session against any echo server.
#include "commands.h"
#include "console.h"
#include "sessionReport.h"
#include "streamSession.h"
#include "tools/common/argParser.h"
#include "tools/common/numberText.h"

#include <cstdio>
#include <cstdlib>

namespace nalo::tools {

int runStream(const Args& args)
{
    ArgParser parser(
        "stream", "quicclient stream HOST PORT [options]",
        "Connects to a QUIC echo server (such as nalo-media-server) in a role, opens a data\n"
        "channel and \"imu_\", streams frames and 64-byte motion samples for a while and\n"
        "reports the echoed throughput and the motion round trip. The server's certificate\n"
        "must be trusted: --ca FILE, or SSL_CERT_FILE in the environment.",
        {{"role", "ROLE", "player, kinect or cg", "player"},
         {"channel", "NAME", "data channel (vid_, colr, dpth, occ_ or any 4 characters)", "vid_"},
         {"rate", "FPS", "frames per second; 0 = as fast as the echo keeps up", "0"},
         {"frame-size", "BYTES", "bytes per frame", "65536"},
         {"duration", "SECONDS", "how long to stream", "3"},
         {"imu-rate", "HZ", "motion samples per second", "200"},
         {"no-imu", "", "send no motion samples", ""},
         {"ca", "FILE", "PEM certificate to trust (sets SSL_CERT_FILE)", ""},
         {"verbose", "", "show the library's own output and log", ""}});
    std::string error;
    if (!parser.parse(args, 2, 2, &error)) {
        std::fprintf(stderr, "quicclient stream: %s\n(quicclient stream --help)\n", error.c_str());
        return EXIT_USAGE;
    }
    if (parser.helpRequested()) {
        std::fputs(parser.usage().c_str(), stdout);
        return EXIT_OK;
    }
    StreamSessionConfig config;
    config.host = parser.positional()[0];
    double rate = 0, seconds = 0;
    unsigned long long frameSize = 0, imuRate = 0;
    if (!parsePort(parser.positional()[1], config.port))
        error = "PORT must be 1-65535";
    else if (parser.number("rate", 0, 100000, rate, &error) &&
             parser.number("duration", 0.1, 3600, seconds, &error) &&
             parser.integer("frame-size", 1, 64ull * 1024 * 1024, frameSize, &error) &&
             parser.integer("imu-rate", 1, 10000, imuRate, &error))
        error.clear();
    config.role = parser.value("role");
    config.channel = parser.value("channel");
    if (error.empty() && !isValidRole(config.role)) error = "--role must be player, kinect or cg";
    if (error.empty() && config.channel.size() != 4)
        error = "--channel needs a four-character name such as vid_";
    if (!error.empty()) {
        std::fprintf(stderr, "quicclient stream: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    config.framesPerSecond = rate;
    config.frameSize = static_cast<size_t>(frameSize);
    config.imuPerSecond = static_cast<unsigned>(imuRate);
    config.duration = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    config.withImu = !parser.has("no-imu") && config.channel != "imu_";
    if (parser.has("ca")) ::setenv("SSL_CERT_FILE", parser.value("ca").c_str(), 1);

    Console console(parser.has("verbose"));
    std::fprintf(console.out(), "streaming %s to %s:%u as %s for %.1f s\n", config.channel.c_str(),
                 config.host.c_str(), static_cast<unsigned>(config.port), config.role.c_str(), seconds);
    const StreamSessionResult result = runStreamSession(config, [&](const StreamSessionProgress& p) {
        console.progress(progressLine(config.role, config.channel, p));
    });
    console.endProgress();
    printSummaryTable(console.out(), {{config.role, config.channel, result}});
    if (!result.ok) {
        std::fprintf(console.err(), "quicclient stream: %s\n", result.error.c_str());
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

} // namespace nalo::tools
