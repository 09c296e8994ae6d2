/*
 * Turns the media server's argument list into MediaServerOptions and produces the matching help
 * text. One option table, built in makeParser, feeds both, so the help lists what the parse
 * accepts. parseMediaServerArgs runs the shared server-option step first and then copies the media
 * server's own values out of the same parser.
 */
#include "mediaServerCli.h"

#include "tools/common/serverArgs.h"

#include <limits>

namespace nalo::tools {

namespace {

ArgParser makeParser()
{
    return ArgParser(
        "nalo-media-server", "nalo-media-server [options]",
        "A QUIC echo server for the player, kinect and cg roles. Channel streams\n"
        "(\"vid_\", \"imu_\", \"colr\", \"dpth\", \"occ_\") and unnamed streams are echoed\n"
        "back; each connection gets a resumption ticket once connected.",
        serverOptionDefs(
            "UDP",
            {{"cert", "FILE", "PEM certificate (chain); needs --key", ""},
             {"key", "FILE",
              "PEM private key of the certificate (without both, a throwaway\n"
              "                        self-signed one is generated)",
              ""},
             {"idle-timeout", "MS", "idle timeout of connections", "30000"},
             {"realtime", "",
              "echo with the loss-tolerant congestion controller (BBR) and a short\n"
              "                        network queue, like the client library's realtime mode",
              ""},
             {"ticket-key", "FILE",
              "64-byte session ticket key, readable by the owner only, e.g. from\n"
              "                        (umask 077; head -c 64 /dev/urandom > FILE); servers sharing\n"
              "                        it resume each other's tickets (without it: a random key\n"
              "                        per process)",
              ""},
             {"echo-datagrams", "",
              "take DATAGRAM frames and echo each one back (without it the\n"
              "                        server announces no datagram support)",
              ""}},
            "do not log connections and byte counts"),
        "Once listening it prints \"port=<port>\" and \"ca=<file>\" on standard output;\n"
        "clients trust the server through SSL_CERT_FILE=<file>. Stops on SIGINT/SIGTERM.\n");
}

} // namespace

std::string mediaServerUsage()
{
    return makeParser().usage();
}

bool parseMediaServerArgs(const std::vector<std::string>& args, MediaServerCommandLine& out,
                          std::string* error)
{
    ArgParser parser = makeParser();
    // This has to come first: the lookups below read what this step left in parser.
    if (!parseServerArgs(parser, args, out.options, out.showHelp, error)) return false;
    // An option left out reads as its table default, here empty. Cert and key both empty makes the
    // server generate a throwaway certificate; an empty ticket-key means a random key per process.
    out.options.certFile = parser.value("cert");
    out.options.keyFile = parser.value("key");
    out.options.ticketKeyFile = parser.value("ticket-key");
    out.options.echoDatagrams = parser.has("echo-datagrams");
    out.options.realtime = parser.has("realtime");
    // Parsed wide, then narrowed: the upper bound makes the cast lossless. 4294967295 is accepted,
    // 4294967296 is refused with a message, and leaving the option out gives 30000. On false, out
    // already holds the earlier options.
    unsigned long long idleMs = 0;
    if (!parser.integer("idle-timeout", 0, std::numeric_limits<uint32_t>::max(), idleMs, error)) return false;
    out.options.idleTimeoutMs = static_cast<uint32_t>(idleMs);
    return true;
}

} // namespace nalo::tools
