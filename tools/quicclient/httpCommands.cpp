// quicclient get / post: one HTTP/1.1 exchange through the library's Http11
// layer, whose results carry every byte of the body, the status and the
// reason of a failure.
#include "commands.h"
#include "console.h"
#include "httpTarget.h"
#include "jsonOutput.h"
#include "tools/common/argParser.h"

#include "quicclient/connection/tcp/http11.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nalo::tools {

namespace {

using quicclient::client::Http11;
using quicclient::client::HttpExchangeLimits;
using quicclient::client::HttpExchangeResult;
using quicclient::client::HttpOutcome;

// Shown in the help of both get and post; keep it in step with the codes that describe() and
// runHttp() return.
const char* const kExitCodes =
    "exit codes:\n"
    "  0   a complete response arrived (any status, unless --fail)\n"
    "  2   bad command line\n"
    "  3   refused locally: the URL holds bytes a request head cannot carry (CR, LF)\n"
    "  6   could not resolve the host name\n"
    "  7   could not connect (nothing listening, or refused)\n"
    "  22  --fail was given and the status was 400 or more\n"
    "  23  the body could not be written (-o FILE)\n"
    "  28  timed out (--timeout)\n"
    "  56  the connection broke or the response was malformed, too large or\n"
    "      undecodable\n";

// The options get and post share; post also gets --type, put first in its list, with "text" as the
// default that runPost() then checks like a typed value.
std::vector<OptionDef> httpOptions(bool isPost)
{
    std::vector<OptionDef> options = {
        {"output", "FILE", "write the body to FILE instead of stdout", "", 'o'},
        {"include", "", "print the status line and head fields to stderr first", "", 'i'},
        {"fail", "", "exit 22 without writing the body when the status is 400 or more", "", 'f'},
        {"timeout", "SECONDS", "longest wait for the server at each step", "10"},
        {"json", "", "print one JSON object with the result on stdout (body only with -o)", ""},
        {"verbose", "", "show the library's own output on stderr", "", 'v'}};
    if (isPost)
        options.insert(options.begin(), {"type", "TYPE",
                                         "json (Application/json), xml (Application/xml) or text\n"
                                         "                        (text/plain): the declared Content-Type",
                                         "text"});
    return options;
}

// The fields are a list of pairs rather than a map, so repeated names such as Set-Cookie are kept,
// in the order they came.
struct HeadLines {
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> fields;
};

// Walks the head from one line break to the next; the first line becomes the status line and each
// later line that is not empty is cut at its first colon. "HTTP/1.1 200 OK\r\nA: b" gives that
// status line and the pair "A", "b".
HeadLines splitHead(const std::string& head)
{
    HeadLines lines;
    size_t start = 0;
    bool first = true;
    while (start <= head.size()) {
        size_t end = head.find("\r\n", start);
        // A last line without a line break ends at the end of the text; start then moves past the
        // size and the loop stops.
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(start, end - start);
        if (first) {
            lines.statusLine = line;
            first = false;
        } else if (!line.empty()) {
            const size_t colon = line.find(':');
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            // For a value of blanks only the search gives npos, and erase() then clears the whole
            // value.
            value.erase(0, value.find_first_not_of(" \t"));
            // Without a colon, substr(0, npos) makes the whole line the name, with an empty value.
            lines.fields.emplace_back(line.substr(0, colon), value);
        }
        start = end + 2;
    }
    return lines;
}

// What describe() hands to finish(): the process exit code and the sentence for the user.
struct Failure {
    int exitCode;
    std::string reason;
};

// Maps an outcome that is not Complete to its exit code and message. Complete has no case of its
// own and would fall into the default as a bad response, so the caller must test for it first.
Failure describe(HttpOutcome outcome, const HttpTarget& target, const std::string& url, double timeoutSeconds)
{
    const std::string where = target.host + ":" + std::to_string(target.port);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", timeoutSeconds);
    switch (outcome) {
    case HttpOutcome::RefusedInput:
        return {EXIT_REFUSED_INPUT,
                "refused locally: the URL holds bytes a request head cannot carry (CR or LF): \"" +
                    printable(url) + "\""};
    case HttpOutcome::NoAddress:
        return {EXIT_NO_ADDRESS, "could not resolve host \"" + printable(target.host) + "\""};
    case HttpOutcome::ConnectFailed:
        return {EXIT_NO_CONNECT, "could not connect to " + where + " (nothing listening there, or refused)"};
    case HttpOutcome::TimedOut:
        return {EXIT_TIMED_OUT,
                std::string("timed out: ") + where + " did not answer within " + seconds + " s (--timeout)"};
    case HttpOutcome::ExchangeFailed:
    default:
        return {EXIT_BAD_RESPONSE, "no usable response from " + where +
                                       ": the connection broke, or the response was malformed, too large or "
                                       "undecodable"};
    }
}

// Writes every byte; false with errno set when the file or stdout refuses.
bool writeAll(FILE* file, const std::string& bytes)
{
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) return false;
    // Flushing here brings out a failure, such as a full disk, that buffered output would
    // otherwise hide until later.
    return std::fflush(file) == 0;
}

// The target from a URL or from HOST PORT PATH [QUERY], and the URL to show.
bool targetOf(const std::vector<std::string>& parts, HttpTarget& target, std::string& url, std::string* error)
{
    if (parts.size() == 1) {
        url = parts[0];
        return parseHttpUrl(parts[0], target, error);
    }
    if (!parseHttpParts(parts, target, error)) return false;
    url = "http://" + target.host + ":" + std::to_string(target.port) + target.path + target.query;
    return true;
}

// Runs one exchange and reports it, returning the exit code. The order matters: the timeout is
// checked before anything is sent, the report is filled in as facts become known, and once the
// exchange has run each return goes through finish(), so --json prints one object whether it went
// well or not.
int runHttp(const char* command, const ArgParser& parser, const HttpTarget& target, const std::string& url,
            bool isGet, const std::string& body, const std::string& type)
{
    std::string error;
    double timeoutSeconds = 0;
    if (!parser.number("timeout", 0.1, 3600, timeoutSeconds, &error)) return usageError(command, error);
    const bool json = parser.has("json");
    const std::string outputFile = parser.value("output");

    Console console(parser.has("verbose"));
    HttpExchangeLimits limits;
    // Whole milliseconds: 2.5 s becomes 2500, and the smallest accepted value, 0.1 s, becomes 100,
    // so the limit never rounds down to 0.
    limits.ioTimeout = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));
    Http11 http(limits);
    // One argument serves both methods: it is the query for a GET and the body for a POST. That is
    // why runPost() moves its query into the path beforehand.
    const HttpExchangeResult result =
        http.exchange(target.host, target.path, target.port, isGet ? target.query : body, isGet, type);

    // These entries are known before the result is looked at, so a failure report carries them
    // too; the status, headers and body size are added only for a complete response.
    Json report;
    report["command"] = command;
    report["url"] = url;
    report["host"] = target.host;
    report["port"] = target.port;
    report["target"] = target.path + (isGet ? target.query : "");
    // The single way out after the exchange. With --json the reason goes into the object, as null
    // when empty, and stderr gets no message from here; otherwise a reason is printed on stderr
    // and stdout is left to the body.
    auto finish = [&](int exitCode, const std::string& resultWord, const std::string& reason) {
        if (!reason.empty() && !json)
            std::fprintf(console.err(), "quicclient %s: %s\n", command, reason.c_str());
        if (json) {
            report["result"] = resultWord;
            report["reason"] = reason.empty() ? Json() : Json(reason);
            report["exit_code"] = exitCode;
            printJson(console.out(), report);
        }
        return exitCode;
    };

    if (result.outcome != HttpOutcome::Complete) {
        const Failure failure = describe(result.outcome, target, url, timeoutSeconds);
        return finish(failure.exitCode, "failed", failure.reason);
    }
    const HeadLines head = splitHead(result.head);
    report["status"] = result.status;
    report["status_line"] = head.statusLine;
    report["headers"] = Json::array();
    for (const auto& field : head.fields) report["headers"].push_back({field.first, field.second});
    report["body_bytes"] = result.body.size();
    report["output"] = outputFile.empty() ? Json() : Json(outputFile);
    // Printed before the --fail test, so the head is shown even when the body is then withheld.
    if (parser.has("include") && !json) std::fprintf(console.err(), "%s\r\n\r\n", result.head.c_str());

    const bool isError = result.status >= 400;
    // Returns before the output file is opened, so with --fail an error status leaves an existing
    // FILE untouched.
    if (isError && parser.has("fail"))
        return finish(EXIT_HTTP_ERROR, "http-error", "the server answered " + head.statusLine + " (--fail)");

    if (!outputFile.empty()) {
        // Binary mode keeps the body byte for byte, without line-end translation.
        FILE* file = std::fopen(outputFile.c_str(), "wb");
        const bool written = file != nullptr && writeAll(file, result.body);
        // Saved at once because fclose() below may change errno, and the message should name the
        // first failure.
        const int savedErrno = errno;
        // fclose() comes before the test of written so that the file is closed even after a failed
        // write. Its own failure counts only when the write had succeeded; otherwise the branch
        // below reports the write error.
        if (file != nullptr && std::fclose(file) != 0 && written)
            return finish(EXIT_WRITE_ERROR, "failed",
                          "cannot write " + outputFile + ": " + std::strerror(errno));
        if (!written)
            return finish(EXIT_WRITE_ERROR, "failed",
                          "cannot write " + outputFile + ": " + std::strerror(savedErrno));
    } else if (!json && !writeAll(console.out(), result.body)) {
        return finish(EXIT_WRITE_ERROR, "failed",
                      std::string("cannot write the body: ") + std::strerror(errno));
    }
    // Tells the user why an error page came with exit code 0. It is left out with --include, which
    // has already shown the status line, and with --json, which carries the status.
    if (isError && !json && !parser.has("include"))
        std::fprintf(console.err(),
                     "quicclient %s: the server answered %s (exit code 0; --fail makes it 22)\n", command,
                     head.statusLine.c_str());
    // An error status without --fail still exits 0; in the report the word "http-error" sets it
    // apart from "ok".
    return finish(EXIT_OK, isError ? "http-error" : "ok", "");
}

} // namespace

int runGet(const Args& args)
{
    ArgParser parser("get", "quicclient get [options] URL | quicclient get [options] HOST PORT PATH [QUERY]",
                     "Sends an HTTP/1.1 GET and writes the response body to stdout (or -o FILE)\n"
                     "byte for byte. URL: http://host[:port]/path[?query][#fragment]; the fragment\n"
                     "is not sent, and spaces and other bytes a request line cannot carry are\n"
                     "percent-encoded. QUERY may be given with or without its leading '?'.",
                     httpOptions(false), kExitCodes);
    // One to four arguments cover both forms; the range also lets through two, which fit neither
    // and are refused below.
    if (const int end = parseCommandLine("get", parser, args, 1, 4); end != kCarryOn) return end;
    std::string error;
    const std::vector<std::string>& positional = parser.positional();
    if (positional.size() == 2) return usageError("get", "expected URL or HOST PORT PATH [QUERY]");
    HttpTarget target;
    std::string url;
    if (!targetOf(positional, target, url, &error)) return usageError("get", error);
    return runHttp("get", parser, target, url, true, "", "none");
}

int runPost(const Args& args)
{
    ArgParser parser("post",
                     "quicclient post [options] URL BODY | quicclient post [options] HOST PORT PATH BODY",
                     "Sends an HTTP/1.1 POST with BODY and writes the response body to stdout (or -o FILE)\n"
                     "byte for byte. A query in the URL stays part of the path.",
                     httpOptions(true), kExitCodes);
    // BODY is always the last argument, so the URL form has two and the other has four; three is
    // refused below.
    if (const int end = parseCommandLine("post", parser, args, 2, 4); end != kCarryOn) return end;
    std::string error;
    const std::vector<std::string>& positional = parser.positional();
    if (positional.size() == 3) return usageError("post", "expected URL BODY or HOST PORT PATH BODY");
    const std::string type = parser.value("type");
    if (type != "json" && type != "xml" && type != "text")
        return usageError("post", "--type must be json, xml or text, not \"" + printable(type) + "\"");
    HttpTarget target;
    std::string url;
    // All but the last argument, so targetOf() gets one part for a URL or three for HOST PORT PATH
    // and never sees the body.
    if (!targetOf({positional.begin(), positional.end() - 1}, target, url, &error))
        return usageError("post", error);
    target.path += target.query; // a POST carries its query in the path
    target.query.clear();
    return runHttp("post", parser, target, url, false, positional.back(), type);
}

} // namespace nalo::tools
