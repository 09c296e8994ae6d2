#include "contentServerCli.h"

#include <cerrno>
#include <cstdlib>

namespace nalo::tools {

const char* contentServerUsage()
{
    return "usage: nalo-content-server [options]\n"
           "\n"
           "A content-service server over TCP: answers each content-list request\n"
           "(\"rqcl\") with the content list (\"rscl\"), one request per connection.\n"
           "\n"
           "options:\n"
           "  --bind ADDRESS   IPv4 or IPv6 address to listen on (default 127.0.0.1)\n"
           "  --port PORT      TCP port; 0 picks a free one (default 0)\n"
           "  --list FILE      serve this file's text as the content list\n"
           "                   (default: a built-in sample list)\n"
           "  --quiet          do not log requests\n"
           "  --help           show this text\n"
           "\n"
           "Once listening it prints \"port=<port>\" on standard output.\n"
           "Stops on SIGINT/SIGTERM.\n";
}

bool parseContentServerArgs(const std::vector<std::string>& args, ContentServerCommandLine& out,
                            std::string* error)
{
    out.options.verbose = true;
    auto fail = [error](const std::string& why) {
        if (error != nullptr) *error = why;
        return false;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--help" || arg == "-h") {
            out.showHelp = true;
        } else if (arg == "--quiet") {
            out.options.verbose = false;
        } else if (arg == "--bind") {
            if (!hasValue) return fail("--bind needs an address");
            out.options.bindAddress = args[++i];
        } else if (arg == "--list") {
            if (!hasValue) return fail("--list needs a file");
            out.options.contentListFile = args[++i];
        } else if (arg == "--port") {
            if (!hasValue) return fail("--port needs a number 0-65535");
            const std::string& text = args[++i];
            errno = 0;
            char* end = nullptr;
            const unsigned long port = std::strtoul(text.c_str(), &end, 10);
            if (text.empty() || text[0] == '-' || text[0] == '+' || errno != 0 || *end != '\0' ||
                port > 65535)
                return fail("--port needs a number 0-65535");
            out.options.port = static_cast<uint16_t>(port);
        } else {
            return fail("unknown option: " + arg);
        }
    }
    return true;
}

} // namespace nalo::tools
