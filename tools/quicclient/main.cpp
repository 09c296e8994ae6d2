// quicclient: a command-line client over the library's public API.
#include "commands.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* const kUsage =
    "usage: quicclient COMMAND [options] [arguments]\n"
    "\n"
    "commands:\n"
    "  demo                       sample servers in-process on loopback, a streaming\n"
    "                             session per role, content list and HTTP GET\n"
    "  stream HOST PORT           stream a channel to a QUIC echo server and measure it\n"
    "  contents HOST PORT         print a content server's content list\n"
    "  get URL                    HTTP/1.1 GET; prints the response body\n"
    "  post URL BODY              HTTP/1.1 POST; prints the response body\n"
    "\n"
    "quicclient COMMAND --help describes each command.\n";

} // namespace

int main(int argc, char** argv)
{
    using namespace nalo::tools;
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return EXIT_USAGE;
    }
    const std::string command = argv[1];
    const Args args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return EXIT_OK;
    }
    if (command == "demo") return runDemo(args);
    if (command == "stream") return runStream(args);
    if (command == "contents") return runContents(args);
    if (command == "get") return runGet(args);
    if (command == "post") return runPost(args);
    std::fprintf(stderr, "quicclient: unknown command \"%s\"\n\n%s", command.c_str(), kUsage);
    return EXIT_USAGE;
}
