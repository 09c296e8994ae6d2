// Command-line options of nalo-content-server.
#pragma once

#include "contentServer.h"

#include <string>
#include <vector>

namespace nalo::tools {

// When showHelp is set, the caller prints contentServerUsage() instead of starting a server.
struct ContentServerCommandLine {
    ContentServerOptions options;
    bool showHelp = false;
};

// args excludes the program name; any positional argument is an error.
bool parseContentServerArgs(const std::vector<std::string>& args, ContentServerCommandLine& out,
                            std::string* error);

std::string contentServerUsage();

} // namespace nalo::tools
