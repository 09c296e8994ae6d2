// The subcommands of quicclient. Each takes the arguments after its name and
// returns the process exit code. The HTTP codes follow curl's, so scripts
// written for one read the other.
#pragma once

#include <string>
#include <vector>

namespace nalo::tools {

using Args = std::vector<std::string>;

int runDemo(const Args& args);
int runStream(const Args& args);
int runContents(const Args& args);
int runGet(const Args& args);
int runPost(const Args& args);

constexpr int EXIT_OK = 0;            // done; for get/post: any complete response
constexpr int EXIT_FAILED = 1;        // the run failed (the message says why)
constexpr int EXIT_USAGE = 2;         // bad command line
constexpr int EXIT_REFUSED_INPUT = 3; // the URL holds bytes a request head cannot carry
constexpr int EXIT_NO_ADDRESS = 6;    // the host name did not resolve (to IPv4, for contents)
constexpr int EXIT_NO_CONNECT = 7;    // nothing accepted the connection
constexpr int EXIT_HTTP_ERROR = 22;   // --fail and a status of 400 or more
constexpr int EXIT_WRITE_ERROR = 23;  // the body could not be written (-o FILE)
constexpr int EXIT_TIMED_OUT = 28;    // the server did not answer in time
constexpr int EXIT_BAD_RESPONSE = 56; // the connection broke or the response was unusable
constexpr int EXIT_INTERRUPTED = 130; // stream/demo ended by SIGINT (SIGTERM: 143) after its summary

// Prints "quicclient COMMAND: error" and the help hint to stderr; EXIT_USAGE.
int usageError(const char* command, const std::string& error);

class ArgParser;
// Parses a command's arguments. Returns kCarryOn when the command should run,
// otherwise the exit code to end with: EXIT_USAGE after the error was printed,
// EXIT_OK after the help was printed.
constexpr int kCarryOn = -1;
int parseCommandLine(const char* command, ArgParser& parser, const Args& args, size_t minPositional,
                     size_t maxPositional);

} // namespace nalo::tools
