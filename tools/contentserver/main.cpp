// nalo-content-server: runs the sample content server until SIGINT or SIGTERM.
#include "contentServer.h"
#include "contentServerCli.h"

#include "tools/common/stopSignals.h"

#include <cstdio>
#include <string>
#include <vector>

// Exits with 2 for a bad command line, 1 when the server cannot start, and 0 after the help or a
// requested stop.
int main(int argc, char** argv)
{
    using namespace nalo::tools;
    ContentServerCommandLine commandLine;
    std::string error;
    if (!parseContentServerArgs(std::vector<std::string>(argv + 1, argv + argc), commandLine, &error)) {
        std::fprintf(stderr, "nalo-content-server: %s\n(--help lists the options)\n", error.c_str());
        return 2;
    }
    if (commandLine.showHelp) {
        std::fputs(contentServerUsage().c_str(), stdout);
        return 0;
    }

    // Has to come before start(), which creates the accept thread.
    const sigset_t stopSignals = blockStopSignals();

    ContentServer server(commandLine.options);
    if (!server.start(&error)) {
        std::fprintf(stderr, "nalo-content-server: cannot start: %s\n", error.c_str());
        return 1;
    }
    std::printf("port=%u\n", static_cast<unsigned>(server.port()));
    // Output to a pipe is buffered, so without the flush a program waiting for the port would see
    // nothing while this thread sleeps.
    std::fflush(stdout);
    waitForStopSignal(stopSignals);
    // Stopping first lets the handlers finish, so the count printed below is final.
    server.stop();
    std::fprintf(stderr, "nalo-content-server: stopped after %llu answers\n",
                 static_cast<unsigned long long>(server.answeredCount()));
    return 0;
}
