// The subcommands of quicclient. Each takes the arguments after its name and
// returns the process exit code: 0 success, 1 failure, 2 bad usage.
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

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

} // namespace nalo::tools
