// quicclient contents / get / post: the library's TCP-side calls.
#include "commands.h"
#include "console.h"
#include "httpTarget.h"
#include "tools/common/argParser.h"
#include "tools/common/numberText.h"

#include "quicclient/client/NaloQuicClient.h"

#include <cstdio>

namespace nalo::tools {

namespace {

// Hands back the exit status as well as printing, so a caller can end with one return. It writes
// straight to stderr because every caller here reports its usage errors before a Console exists.
int usageError(const char* command, const std::string& error)
{
    std::fprintf(stderr, "quicclient %s: %s\n(quicclient %s --help)\n", command, error.c_str(), command);
    return EXIT_USAGE;
}

// A client for the TCP-side calls only: they need no QUIC runtime.
std::unique_ptr<quicclient::client::NaloQuicClient> tcpClient()
{
    // No target is set here: each request call passes its own host and port, so the same kind of
    // client serves all three commands.
    auto client = std::make_unique<quicclient::client::NaloQuicClient>("", "", false, 0);
    client->initialize();
    return client;
}

} // namespace

int runContents(const Args& args)
{
    ArgParser parser("contents", "quicclient contents HOST PORT",
                     "Asks a content server (such as nalo-content-server) for its content list over\n"
                     "TCP and prints it. HOST is an IPv4 address.",
                     {{"verbose", "", "show the library's own output", ""}});
    std::string error;
    // Exactly two positionals are accepted, which is what makes the indexing of positional()
    // further down valid. Help is answered first, as a bare --help may come without HOST and PORT.
    if (!parser.parse(args, 2, 2, &error)) return usageError("contents", error);
    if (parser.helpRequested()) {
        std::fputs(parser.usage().c_str(), stdout);
        return EXIT_OK;
    }
    uint16_t port = 0;
    if (!parsePort(parser.positional()[1], port)) return usageError("contents", "PORT must be 1-65535");
    const std::string host = parser.positional()[0];

    // Built before the client so that the verbose choice already applies while initialize() and
    // the request run. Locals are destroyed in reverse order, so the client also goes away before
    // the Console does.
    Console console(parser.has("verbose"));
    auto client = tcpClient();
    const std::string list = client->getContentInfos(host.c_str(), port);
    // An empty string is the one sign of failure this code gets, so the message has to name both
    // possible causes. Past this point list.back() is valid.
    if (list.empty()) {
        std::fprintf(console.err(),
                     "quicclient contents: no content list from %s:%u (no server there, or its answer was "
                     "not understood)\n",
                     host.c_str(), static_cast<unsigned>(port));
        return EXIT_FAILED;
    }
    std::fwrite(list.data(), 1, list.size(), console.out());
    if (list.back() != '\n') std::fputc('\n', console.out());
    return EXIT_OK;
}

namespace {

// partsEnd counts the leading positionals that describe the target, so a trailing body can be left
// out. One means a URL; other counts are copied as separate parts. For "post HOST PORT PATH BODY"
// it is 3, and elements 0 to 2 are passed on.
bool targetFrom(const std::vector<std::string>& positional, size_t partsEnd, HttpTarget& target,
                std::string* error)
{
    if (partsEnd == 1) return parseHttpUrl(positional[0], target, error);
    return parseHttpParts(std::vector<std::string>(positional.begin(), positional.begin() + partsEnd), target,
                          error);
}

// Shared ending of get and post. An empty body counts as failure even though a server may really
// have answered with nothing, so scripts see EXIT_FAILED in both cases.
int printBody(const Console& console, const char* command, const HttpTarget& target, const std::string& body)
{
    if (body.empty()) {
        std::fprintf(
            console.err(),
            "quicclient %s: no response body from %s:%u%s (server unreachable, request refused, or an "
            "empty answer)\n",
            command, target.host.c_str(), static_cast<unsigned>(target.port), target.path.c_str());
        return EXIT_FAILED;
    }
    // Written by length, so zero bytes in the body do not cut it short. A newline is added when
    // the body lacks one, so the output can be one byte longer than the body.
    std::fwrite(body.data(), 1, body.size(), console.out());
    if (body.back() != '\n') std::fputc('\n', console.out());
    return EXIT_OK;
}

} // namespace

int runGet(const Args& args)
{
    ArgParser parser("get", "quicclient get URL | quicclient get HOST PORT PATH [QUERY]",
                     "Sends an HTTP/1.1 GET through the library and prints the response body.\n"
                     "URL: http://host[:port]/path[?query]. QUERY is glued to PATH as given, so\n"
                     "include its leading '?'.",
                     {{"verbose", "", "show the library's own output", ""}});
    std::string error;
    if (!parser.parse(args, 1, 4, &error)) return usageError("get", error);
    if (parser.helpRequested()) {
        std::fputs(parser.usage().c_str(), stdout);
        return EXIT_OK;
    }
    HttpTarget target;
    // The whole positional list is the target here, since a GET has no body argument to hold back.
    if (!targetFrom(parser.positional(), parser.positional().size(), target, &error))
        return usageError("get", error);
    Console console(parser.has("verbose"));
    auto client = tcpClient();
    const std::string body =
        client->requestHttp11Get(target.host.c_str(), target.path.c_str(), target.port, target.query.c_str());
    return printBody(console, "get", target, body);
}

int runPost(const Args& args)
{
    ArgParser parser("post", "quicclient post URL BODY [--type TYPE] | quicclient post HOST PORT PATH BODY",
                     "Sends an HTTP/1.1 POST with BODY through the library and prints the response body.",
                     {{"type", "TYPE", "content type word: json, xml or text (others send none)", "text"},
                      {"verbose", "", "show the library's own output", ""}});
    std::string error;
    if (!parser.parse(args, 2, 4, &error)) return usageError("post", error);
    if (parser.helpRequested()) {
        std::fputs(parser.usage().c_str(), stdout);
        return EXIT_OK;
    }
    const std::vector<std::string>& positional = parser.positional();
    // The parser's range of 2 to 4 also admits 3, which fits neither form: URL BODY is 2 and HOST
    // PORT PATH BODY is 4.
    if (positional.size() == 3) return usageError("post", "expected URL BODY or HOST PORT PATH BODY");
    HttpTarget target;
    // The last positional is the body, so 2 arguments leave 1 (a URL) and 4 leave 3 (the parts).
    if (!targetFrom(positional, positional.size() - 1, target, &error)) return usageError("post", error);
    target.path += target.query; // a POST carries its query in the path
    // Refers into the parser's own list, so parser must stay alive until the request has been
    // made.
    const std::string& body = positional.back();
    const std::string type = parser.value("type");
    Console console(parser.has("verbose"));
    auto client = tcpClient();
    const std::string answer = client->requestHttp11Post(target.host.c_str(), target.path.c_str(),
                                                         target.port, body.c_str(), type.c_str());
    return printBody(console, "post", target, answer);
}

} // namespace nalo::tools
