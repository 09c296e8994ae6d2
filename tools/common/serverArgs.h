// What the sample servers' command lines share: where they listen (--bind,
// --port, where 0 picks a free port) and whether they log (--quiet), around
// each server's own options.
#pragma once

#include "tools/common/argParser.h"
#include "tools/common/numberText.h"

#include <string>
#include <vector>

namespace nalo::tools {

// The option table of a server listening over protocol ("TCP" or "UDP"):
// --bind and --port, then the server's own options, then --quiet with
// quietHelp.
std::vector<OptionDef> serverOptionDefs(const std::string& protocol, std::vector<OptionDef> own,
                                        const std::string& quietHelp);

// Parses args (options only, no positional arguments) and reads the shared
// options into options (any struct with bindAddress, port and verbose); the
// caller then reads its own options from parser. False with *error set.
template <typename ServerOptions>
bool parseServerArgs(ArgParser& parser, const std::vector<std::string>& args, ServerOptions& options,
                     bool& showHelp, std::string* error)
{
    if (!parser.parse(args, 0, 0, error)) return false;
    showHelp = parser.helpRequested();
    options.verbose = !parser.has("quiet");
    options.bindAddress = parser.value("bind");
    if (!parsePort(parser.value("port"), options.port, true)) {
        if (error != nullptr) *error = "--port needs a number 0-65535";
        return false;
    }
    return true;
}

} // namespace nalo::tools
