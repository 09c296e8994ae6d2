// nalo-media-server: runs the sample media server until SIGINT or SIGTERM.
#include "mediaServer.h"
#include "mediaServerCli.h"

#include "tools/common/stopSignals.h"

#include <cstdio>
#include <string>
#include <vector>

// Exit status tells a caller what went wrong: 2 for a bad command line, 1 when the server could
// not start, 0 after help or a stop by signal.
int main(int argc, char** argv)
{
    using namespace nalo::tools;
    MediaServerCommandLine commandLine;
    std::string error;
    if (!parseMediaServerArgs(std::vector<std::string>(argv + 1, argv + argc), commandLine, &error)) {
        std::fprintf(stderr, "nalo-media-server: %s\n(--help lists the options)\n", error.c_str());
        return 2;
    }
    if (commandLine.showHelp) {
        std::fputs(mediaServerUsage().c_str(), stdout);
        return 0;
    }

    // Threads inherit the signal mask of the thread that creates them, so blocking has to come
    // before start(), which brings up the transport's threads.
    const sigset_t stopSignals = blockStopSignals();

    MediaServer server(commandLine.options);
    if (!server.start(&error)) {
        std::fprintf(stderr, "nalo-media-server: cannot start: %s\n", error.c_str());
        return 1;
    }
    std::printf("port=%u\nca=%s\n", static_cast<unsigned>(server.port()), server.caFile().c_str());
    // Output to a pipe is fully buffered; without the flush a parent process waiting for the port
    // would see nothing until exit.
    std::fflush(stdout);

    waitForStopSignal(stopSignals);
    std::fprintf(stderr, "nalo-media-server: stopping\n");
    // Read before stop(), so bytes that still move while connections close are missing here.
    for (const ChannelStats& s : server.stats())
        std::fprintf(stderr, "nalo-media-server: %-8s in %llu B, out %llu B\n", s.channel.c_str(),
                     static_cast<unsigned long long>(s.bytesIn), static_cast<unsigned long long>(s.bytesOut));
    std::fprintf(stderr, "nalo-media-server: resumed handshakes %llu\n",
                 static_cast<unsigned long long>(server.resumedHandshakes()));
    server.stop();
    return 0;
}
