#include "mediaServerCli.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace nalo::tools {

namespace {

bool parseUnsigned(const std::string& text, unsigned long max, unsigned long& value)
{
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || parsed > max) return false;
    value = parsed;
    return true;
}

} // namespace

const char* mediaServerUsage()
{
    return "usage: nalo-media-server [options]\n"
           "\n"
           "A QUIC echo server for the player, kinect and cg roles. Channel streams\n"
           "(\"vid_\", \"imu_\", \"colr\", \"dpth\", \"occ_\") and unnamed streams are echoed\n"
           "back; each connection gets a resumption ticket once connected.\n"
           "\n"
           "options:\n"
           "  --bind ADDRESS     IPv4 or IPv6 address to listen on (default 127.0.0.1)\n"
           "  --port PORT        UDP port; 0 picks a free one (default 0)\n"
           "  --cert FILE        PEM certificate (chain); needs --key\n"
           "  --key FILE         PEM private key of the certificate\n"
           "                     without both, a throwaway self-signed one is generated\n"
           "  --idle-timeout MS  idle timeout of connections (default 30000)\n"
           "  --quiet            do not log connections and byte counts\n"
           "  --help             show this text\n"
           "\n"
           "Once listening it prints \"port=<port>\" and \"ca=<file>\" on standard output;\n"
           "clients trust the server through SSL_CERT_FILE=<file>. Stops on SIGINT/SIGTERM.\n";
}

bool parseMediaServerArgs(const std::vector<std::string>& args, MediaServerCommandLine& out,
                          std::string* error)
{
    out.options.verbose = true;
    auto fail = [error](const std::string& why) {
        if (error != nullptr) *error = why;
        return false;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&](std::string& target) {
            if (i + 1 >= args.size()) return false;
            target = args[++i];
            return true;
        };
        std::string text;
        unsigned long number = 0;
        if (arg == "--help" || arg == "-h") {
            out.showHelp = true;
        } else if (arg == "--quiet") {
            out.options.verbose = false;
        } else if (arg == "--bind") {
            if (!value(out.options.bindAddress)) return fail("--bind needs an address");
        } else if (arg == "--cert") {
            if (!value(out.options.certFile)) return fail("--cert needs a file");
        } else if (arg == "--key") {
            if (!value(out.options.keyFile)) return fail("--key needs a file");
        } else if (arg == "--port") {
            if (!value(text) || !parseUnsigned(text, 65535, number))
                return fail("--port needs a number 0-65535");
            out.options.port = static_cast<uint16_t>(number);
        } else if (arg == "--idle-timeout") {
            if (!value(text) || !parseUnsigned(text, std::numeric_limits<uint32_t>::max(), number))
                return fail("--idle-timeout needs a number of milliseconds");
            out.options.idleTimeoutMs = static_cast<uint32_t>(number);
        } else {
            return fail("unknown option: " + arg);
        }
    }
    return true;
}

} // namespace nalo::tools
