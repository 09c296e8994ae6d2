/*
 * Describes the server's command line in one table, from which both the help text and the parsing
 * come. Each call builds a fresh parser, so no parsed values carry over between calls.
 */
#include "contentServerCli.h"

#include "tools/common/serverArgs.h"

namespace nalo::tools {

namespace {

ArgParser makeParser()
{
    return ArgParser(
        "nalo-content-server", "nalo-content-server [options]",
        "A content-service server over TCP: answers each content-list request\n"
        "(\"rqcl\") with the content list (\"rscl\"), one request per connection.",
        serverOptionDefs(
            "TCP",
            {{"list", "FILE", "serve this file's text as the content list (default: a built-in sample)", ""}},
            "do not log requests"),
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
    // A bad --port is refused after verbose and bindAddress were already stored, so out may be
    // partly filled on failure.
    if (!parseServerArgs(parser, args, out.options, out.showHelp, error)) return false;
    // Read after parsing; the empty default selects the built-in sample.
    out.options.contentListFile = parser.value("list");
    return true;
}

} // namespace nalo::tools
