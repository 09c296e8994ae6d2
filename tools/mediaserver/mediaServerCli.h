// Command-line options of nalo-media-server.
#pragma once

#include "mediaServer.h"

#include <string>
#include <vector>

namespace nalo::tools {

struct MediaServerCommandLine {
    MediaServerOptions options;
    bool showHelp = false;
};

// Parses argv (without the program name). False with a message in *error
// on an unknown option or a bad value.
bool parseMediaServerArgs(const std::vector<std::string>& args, MediaServerCommandLine& out,
                          std::string* error);

std::string mediaServerUsage();

} // namespace nalo::tools
