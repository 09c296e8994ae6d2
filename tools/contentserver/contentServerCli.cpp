#include "contentServerCli.h"

#include "tools/common/argParser.h"
#include "tools/common/numberText.h"

namespace nalo::tools {

namespace {

ArgParser makeParser()
{
    return ArgParser(
        "nalo-content-server", "nalo-content-server [options]",
        "A content-service server over TCP: answers each content-list request\n"
        "(\"rqcl\") with the content list (\"rscl\"), one request per connection.",
        {{"bind", "ADDRESS", "IPv4 or IPv6 address to listen on", "127.0.0.1"},
         {"port", "PORT", "TCP port; 0 picks a free one", "0"},
         {"list", "FILE", "serve this file's text as the content list (default: a built-in sample)", ""},
         {"quiet", "", "do not log requests", ""}},
        "Once listening it prints \"port=<port>\" on standard output.\n"
        "Stops on SIGINT/SIGTERM.\n");
}

} // namespace

std::string contentServerUsage()
{
    return makeParser().usage();
}

bool parseContentServerArgs(const std::vector<std::string>& args, ContentServerCommandLine& out,
                            std::string* error)
{
    ArgParser parser = makeParser();
    if (!parser.parse(args, 0, 0, error)) return false;
    out.showHelp = parser.helpRequested();
    out.options.verbose = !parser.has("quiet");
    out.options.bindAddress = parser.value("bind");
    out.options.contentListFile = parser.value("list");
    if (!parsePort(parser.value("port"), out.options.port, true)) {
        if (error != nullptr) *error = "--port needs a number 0-65535";
        return false;
    }
    return true;
}

} // namespace nalo::tools
