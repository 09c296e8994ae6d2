// quicclient: a command-line client over the library's public API.
#include "commands.h"
#include "tools/common/argParser.h"

#include <cstdio>
#include <cstring>
#include <string>

#ifndef NALO_VERSION
// Used when the build defines no version, so --version has something to print.
#define NALO_VERSION "unknown"
#endif

namespace {

// Goes to stdout when asked for, and to stderr with the usage exit code when no command was given.
const char* const kUsage =
    "usage: quicclient COMMAND [options] [arguments]\n"
    "\n"
    "commands:\n"
    "  demo                       sample servers in-process on loopback, a streaming\n"
    "                             session per role, content list and HTTP GET\n"
    "  stream HOST PORT           stream a channel to a QUIC echo server and measure it\n"
    "  contents HOST PORT         print a content server's content list\n"
    "  get URL                    HTTP/1.1 GET; writes the response body\n"
    "  post URL BODY              HTTP/1.1 POST; writes the response body\n"
    "\n"
    "options:\n"
    "  -h, --help                 show this text\n"
    "  --version                  show the version\n"
    "\n"
    "quicclient COMMAND --help describes each command and its exit codes.\n";

} // namespace

namespace nalo::tools {

// Returns the exit code as well as printing, so a command can report and leave in one return
// statement.
int usageError(const char* command, const std::string& error)
{
    std::fprintf(stderr, "quicclient %s: %s\n(quicclient %s --help)\n", command, error.c_str(), command);
    return EXIT_USAGE;
}

// The common first step of a command: kCarryOn means go on, and another value is the exit code to
// return at once, either for a bad command line or because the help was printed.
int parseCommandLine(const char* command, ArgParser& parser, const Args& args, size_t minPositional,
                     size_t maxPositional)
{
    std::string error;
    if (!parser.parse(args, minPositional, maxPositional, &error)) return usageError(command, error);
    if (parser.helpRequested()) {
        std::fputs(parser.usage().c_str(), stdout);
        return EXIT_OK;
    }
    return kCarryOn;
}

} // namespace nalo::tools

int main(int argc, char** argv)
{
    using namespace nalo::tools;
    // Must come first: argv[1] and argv + 2 below rely on at least one argument.
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return EXIT_USAGE;
    }
    const std::string command = argv[1];
    // Starts after the command word, so each command sees only its own options and arguments.
    const Args args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return EXIT_OK;
    }
    if (command == "--version") {
        std::printf("quicclient %s\n", NALO_VERSION);
        return EXIT_OK;
    }
    if (command == "demo") return runDemo(args);
    if (command == "stream") return runStream(args);
    if (command == "contents") return runContents(args);
    if (command == "get") return runGet(args);
    if (command == "post") return runPost(args);
    // The size test lets a lone "-" count as an unknown command rather than an option. Both cases
    // end with the usage exit code.
    if (command.size() > 1 && command[0] == '-')
        std::fprintf(stderr, "quicclient: unknown option %s\n(quicclient --help)\n", command.c_str());
    else
        std::fprintf(stderr, "quicclient: unknown command \"%s\"\n(quicclient --help)\n", command.c_str());
    return EXIT_USAGE;
}
