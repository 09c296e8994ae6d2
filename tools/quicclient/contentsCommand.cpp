// quicclient contents: the library's content-list call. The content service
// is reached over IPv4 only (the library takes a dotted-decimal address), so
// a host name is resolved to its IPv4 address here first.
#include "commands.h"
#include "console.h"
#include "hostAddress.h"
#include "jsonOutput.h"
#include "tools/common/argParser.h"
#include "tools/common/numberText.h"

#include "quicclient/client/NaloQuicClient.h"

#include <cstdio>
#include <cstring>

namespace nalo::tools {

// Checks the command line, resolves HOST, makes the call and prints the list. Once the console
// exists, each way out goes through finish, so --json yields one object on failure as well as on
// success.
int runContents(const Args& args)
{
    ArgParser parser("contents", "quicclient contents [options] HOST PORT",
                     "Asks a content server (such as nalo-content-server) for its content list over\n"
                     "TCP and prints it. The content service is reached over IPv4: HOST is an IPv4\n"
                     "address or a name with an IPv4 address (resolved before the call).",
                     {{"json", "", "print one JSON object with the result and the list on stdout", ""},
                      {"verbose", "", "show the library's own output on stderr", "", 'v'}},
                     "exit codes: 0 the list was printed; 1 no list came back; 2 bad command line;\n"
                     "6 HOST has no IPv4 address.\n");
    // Any value other than kCarryOn is already the exit code, with the help or error printed.
    if (const int end = parseCommandLine("contents", parser, args, 2, 2); end != kCarryOn) return end;
    std::string error;
    uint16_t port = 0;
    if (!parsePort(parser.positional()[1], port)) return usageError("contents", "PORT must be 1-65535");
    const std::string host = parser.positional()[0];
    const bool json = parser.has("json");

    // From here the process's stdout is redirected, so the command's own text must go to
    // console.out() or console.err().
    Console console(parser.has("verbose"));
    Json report = {{"command", "contents"}, {"host", host}, {"port", port}};
    // With --json the reason appears only in the object, as null when there is none; otherwise it
    // goes to stderr. The exit code is passed through so callers can return the result directly.
    auto finish = [&](int exitCode, const std::string& reason) {
        if (!reason.empty() && !json)
            std::fprintf(console.err(), "quicclient contents: %s\n", reason.c_str());
        if (json) {
            report["result"] = exitCode == EXIT_OK ? "ok" : "failed";
            report["reason"] = reason.empty() ? Json() : Json(reason);
            report["exit_code"] = exitCode;
            printJson(console.out(), report);
        }
        return exitCode;
    };

    std::string address;
    // On failure the report has no "address" entry, since that is added only after the name
    // resolved.
    if (!resolveIpv4(host, address, &error)) return finish(EXIT_NO_ADDRESS, error);
    report["address"] = address;
    quicclient::client::NaloQuicClient client("", "", false, 0); // TCP-side calls need no QUIC runtime
    client.initialize();
    const char* answer = client.getContentInfos(address.c_str(), port);
    // A null answer is turned into an empty string, so both cases take the same failure path
    // below.
    const std::string list = answer != nullptr ? answer : "";
    if (list.empty()) {
        // The address is added in brackets only when it differs from what the user typed, giving
        // "HOST (ADDRESS):PORT" for a name.
        const std::string where =
            (address == host ? host : host + " (" + address + ")") + ":" + std::to_string(port);
        return finish(EXIT_FAILED, "no content list from " + where +
                                       ": nothing listening there, the connection failed, or the answer was "
                                       "not a content list");
    }
    report["bytes"] = list.size();
    report["list"] = list;
    if (!json) {
        std::fwrite(list.data(), 1, list.size(), console.out());
        // back() needs a non-empty string, which the check above ensures. The newline is added
        // only if the list lacks one.
        if (list.back() != '\n') std::fputc('\n', console.out());
    }
    return finish(EXIT_OK, "");
}

} // namespace nalo::tools
