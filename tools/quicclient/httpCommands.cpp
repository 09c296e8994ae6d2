// quicclient get / post: one HTTP/1.1 exchange through the library's
// binary-safe call (NaloQuicClient::requestHttp11), whose reply carries every
// byte of the body, the status and the reason of a failure.
#include "commands.h"
#include "console.h"
#include "httpProgress.h"
#include "httpRequestBody.h"
#include "httpTarget.h"
#include "jsonOutput.h"
#include "stopSignal.h"
#include "tools/common/argParser.h"

#include "quicclient/client/NaloQuicClient.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nalo::tools {

namespace {

using quicclient::client::Http11Method;
using quicclient::client::Http11Progress;
using quicclient::client::Http11Reply;
using quicclient::client::Http11Request;
using quicclient::client::HttpOutcome;

// curl's codes for what only get and post meet.
constexpr int EXIT_READ_ERROR = 26; // the --data-binary file or stdin could not be read
constexpr int EXIT_TOO_LARGE = 63;  // a body over the library's limit, sent or received

// The numbers are typed here as text, apart from the EXIT_ constants that describe() and runHttp
// return, so a code changed there has to be changed in this table by hand too.
const char* const kExitCodes =
    "exit codes:\n"
    "  0   a complete response arrived (any status, unless --fail)\n"
    "  2   bad command line\n"
    "  3   refused locally: the URL holds bytes a request head cannot carry (CR, LF)\n"
    "  6   could not resolve the host name\n"
    "  7   could not connect (nothing listening, or refused)\n"
    "  22  --fail was given and the status was 400 or more\n"
    "  23  the body could not be written (-o FILE)\n"
    "  26  the --data-binary file or stdin could not be read\n"
    "  28  timed out (--timeout for each wait, --max-time for the whole)\n"
    "  56  the connection broke or the response was malformed or undecodable\n"
    "  63  a body over the library's 64 MiB limit (sent or received)\n"
    "  130 interrupted (Ctrl-C; 143 for SIGTERM); -o FILE keeps what arrived\n";

std::vector<OptionDef> httpOptions(bool isPost)
{
    std::vector<OptionDef> options = {
        {"output", "FILE",
         "write the body to FILE instead of stdout; a failed or\n"
         "                        interrupted transfer keeps what arrived",
         "", 'o'},
        {"include", "", "write the status line and head fields before the body", "", 'i'},
        {"fail", "", "exit 22 without writing the body when the status is 400 or more", "", 'f'},
        {"timeout", "SECONDS", "longest wait for the server at each step", "10"},
        {"max-time", "SECONDS", "longest time for the whole exchange", "60"},
        {"json", "", "print one JSON object with the result on stdout (body only with -o)", ""},
        {"verbose", "", "show the library's own output on stderr", "", 'v'}};
    if (isPost) {
        options.insert(options.begin(), {"type", "TYPE",
                                         "json (Application/json), xml (Application/xml) or text\n"
                                         "                        (text/plain): the declared Content-Type",
                                         "text"});
        options.insert(options.begin() + 1,
                       {"data-binary", "DATA",
                        "the body instead of BODY: @FILE sends the file's bytes,\n"
                        "                        @- or - standard input's, anything else\n"
                        "                        itself (up to 64 MiB, binary-safe)",
                        ""});
    }
    return options;
}

// A response head taken apart. The fields are a vector of pairs and not a map, so they keep the
// order they arrived in, and a name sent twice, as Set-Cookie often is, stays twice.
struct HeadLines {
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> fields;
};

// Cuts the head at each CR LF: the first line becomes the status line, the others a name and a
// value. "HTTP/1.1 200 OK\r\nServer: x" gives the status line "HTTP/1.1 200 OK" and the one field
// ("Server", "x").
HeadLines splitHead(const std::string& head)
{
    HeadLines lines;
    size_t start = 0;
    bool first = true;
    // The <= lets an empty head through once, giving an empty status line. A last line without CR
    // LF ends at head.size(), so start becomes size + 2 and the loop stops; after a final CR LF
    // one more pass meets an empty line and skips it.
    while (start <= head.size()) {
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(start, end - start);
        if (first) {
            lines.statusLine = line;
            first = false;
        } else if (!line.empty()) {
            const size_t colon = line.find(':');
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            // Drops the blanks after the colon. For a value of nothing but blanks
            // find_first_not_of gives npos, and erase then empties it. Blanks at the end of other
            // values stay.
            value.erase(0, value.find_first_not_of(" \t"));
            lines.fields.emplace_back(line.substr(0, colon), value);
        }
        start = end + 2;
    }
    return lines;
}

struct Failure {
    int exitCode;
    std::string reason;
};

// Turns an exchange that did not complete into an exit code and a sentence for the user. The two
// time limits share one exit code, so the text names the option that ran out.
Failure describe(const Http11Reply& reply, const HttpTarget& target, const std::string& url,
                 double timeoutSeconds, double maxSeconds)
{
    const std::string where = target.host + ":" + std::to_string(target.port);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", timeoutSeconds);
    char maxTime[32];
    std::snprintf(maxTime, sizeof maxTime, "%g", maxSeconds);
    switch (reply.outcome) {
    case HttpOutcome::RefusedInput:
        // The URL goes through printable() because it holds the very CR or LF it was refused for;
        // written raw, they would break up the message.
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
    case HttpOutcome::DeadlinePassed:
        return {EXIT_TIMED_OUT, std::string("timed out: the exchange with ") + where +
                                    " did not end within " + maxTime + " s (--max-time)"};
    case HttpOutcome::TooLarge:
        return {EXIT_TOO_LARGE, "no usable response from " + where + ": " + reply.reason};
    // Only a starting value: runHttp replaces the code when a signal was received, so that Ctrl-C
    // and SIGTERM can be told apart.
    case HttpOutcome::Canceled: return {EXIT_INTERRUPTED, "interrupted"};
    case HttpOutcome::Complete:
    case HttpOutcome::ExchangeFailed: break;
    }
    return {EXIT_BAD_RESPONSE, "no usable response from " + where + ": " + reply.reason};
}

// Writes every byte; false with errno set when the file or stdout refuses.
bool writeAll(FILE* file, const std::string& bytes)
{
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) return false;
    // stdio may still hold the bytes in its buffer, so a full disk can show up only at this flush;
    // fwrite's success alone would say too little.
    return std::fflush(file) == 0;
}

// The target from a URL or from HOST PORT PATH [QUERY], and the URL to show.
bool targetOf(const std::vector<std::string>& parts, HttpTarget& target, std::string& url, std::string* error)
{
    // One part is a URL and is shown as typed. Separate parts are shown as a URL rebuilt from the
    // parsed target, so in encoded form: the path "/a b" appears as /a%20b.
    if (parts.size() == 1) {
        url = parts[0];
        return parseHttpUrl(parts[0], target, error);
    }
    if (!parseHttpParts(parts, target, error)) return false;
    url = "http://" + target.host + ":" + std::to_string(target.port) + target.path + target.query;
    return true;
}

// Writes the body, and before it the head when asked (-i, as curl does), to
// FILE or stdout. False with *error when the file or stdout refuses.
bool writeOutput(const Console& console, const std::string& outputFile, const std::string& head,
                 const std::string& body, std::string* error)
{
    FILE* file = outputFile.empty() ? console.out() : std::fopen(outputFile.c_str(), "wb");
    const std::string target = outputFile.empty() ? std::string("the body") : outputFile;
    // The && chain stops at the first call that fails. Its errno is saved on the next line, before
    // fclose can overwrite it.
    bool written = file != nullptr && writeAll(file, head) && writeAll(file, body);
    int savedErrno = errno;
    // A file opened here is closed whether or not the writes worked, but a failing close is
    // reported only when nothing failed before it, so the first cause is the one shown. The
    // console's own stream is left open.
    if (file != nullptr && file != console.out() && std::fclose(file) != 0 && written) {
        written = false;
        savedErrno = errno;
    }
    if (!written) *error = "cannot write " + target + ": " + std::strerror(savedErrno);
    return written;
}

// Runs the exchange for both commands and returns the exit code. The request is built from target;
// url serves only the messages and the report. Bad time limits return before the console and the
// client are made, so nothing has been sent by then.
int runHttp(const char* command, const ArgParser& parser, const HttpTarget& target, const std::string& url,
            bool isGet, const std::string& body, const std::string& type)
{
    std::string error;
    double timeoutSeconds = 0;
    double maxSeconds = 0;
    if (!parser.number("timeout", 0.1, 3600, timeoutSeconds, &error)) return usageError(command, error);
    if (!parser.number("max-time", 0.1, 86400, maxSeconds, &error)) return usageError(command, error);
    const bool json = parser.has("json");
    const std::string outputFile = parser.value("output");

    Console console(parser.has("verbose"));
    const StopOnSignal stop;
    DownloadProgress progress(console.err(), !json);
    Http11Request request;
    request.method = isGet ? Http11Method::Get : Http11Method::Post;
    request.host = target.host;
    request.port = target.port;
    request.path = target.path;
    request.query = isGet ? target.query : std::string();
    request.body = body;
    request.contentType = type;
    // The library takes whole milliseconds: 2.5 becomes 2500. The cast drops any smaller fraction,
    // and the lower bound of 0.1 s keeps the limit from becoming zero.
    request.limits.ioTimeout = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));
    request.limits.deadline = std::chrono::milliseconds(static_cast<long long>(maxSeconds * 1000));
    request.onProgress = [&progress, &stop](const Http11Progress& p) {
        progress.update(p.bytesReceived);
        return stop.received().load() == 0; // Ctrl-C ends the exchange, keeping what arrived
    };
    Http11Reply reply;
    {
        // Made and gone inside the console, which keeps its farewell line off stdout.
        quicclient::client::NaloQuicClient client("", "", false, 0);
        reply = client.requestHttp11(request);
    }
    // Ends the live line first, or the messages below would start in the middle of it.
    progress.finish();

    Json report;
    report["command"] = command;
    report["url"] = url;
    report["host"] = target.host;
    report["port"] = target.port;
    report["target"] = target.path + (isGet ? target.query : "");
    // Each return from here on goes through finish, so --json prints one object whatever the
    // result. The reason goes to stderr or into the object, not to both. The capture is by
    // reference, so keys added to report further down are included.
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

    if (!reply.complete()) {
        Failure failure = describe(reply, target, url, timeoutSeconds, maxSeconds);
        // describe() gave the general code for an interruption; the signal received decides the
        // final one, 130 for Ctrl-C and 143 for SIGTERM.
        if (reply.outcome == HttpOutcome::Canceled && stop.received().load() != 0)
            failure.exitCode = exitCodeForSignal(stop.received().load());
        // Like curl, a file keeps the part of the body that arrived.
        if (!outputFile.empty() && !reply.body.empty()) {
            // The head is left out even with --include, so the file holds body bytes alone. If
            // this write fails, its error and exit code replace those of the exchange.
            if (!writeOutput(console, outputFile, "", reply.body, &error))
                return finish(EXIT_WRITE_ERROR, "failed", error);
            failure.reason += " (" + outputFile + " keeps the " + std::to_string(reply.body.size()) +
                              " bytes that arrived)";
            report["body_bytes"] = reply.body.size();
            report["output"] = outputFile;
        }
        return finish(failure.exitCode, reply.outcome == HttpOutcome::Canceled ? "stopped" : "failed",
                      failure.reason);
    }
    const HeadLines head = splitHead(reply.head);
    report["status"] = reply.status;
    report["status_line"] = head.statusLine;
    // Made an array first, so a head without fields reports [] and not null. Each field is then
    // pushed as a [name, value] pair, which keeps repeated names.
    report["headers"] = Json::array();
    for (const auto& field : head.fields) report["headers"].push_back({field.first, field.second});
    report["body_bytes"] = reply.body.size();
    report["output"] = outputFile.empty() ? Json() : Json(outputFile);

    const bool isError = reply.status >= 400;
    // Returning before writeOutput leaves an existing output file as it was, since opening it with
    // "wb" would empty it.
    if (isError && parser.has("fail"))
        return finish(EXIT_HTTP_ERROR, "http-error", "the server answered " + head.statusLine + " (--fail)");

    // reply.head comes without its ending, so the two CR LF close the last field line and add the
    // empty line that separates head from body.
    const std::string headText = parser.has("include") ? reply.head + "\r\n\r\n" : std::string();
    // With --json stdout belongs to the JSON object: the body is written only when -o names a
    // file, and then without the head, whose lines the report already carries.
    if ((!json || !outputFile.empty()) &&
        !writeOutput(console, outputFile, json ? std::string() : headText, reply.body, &error))
        return finish(EXIT_WRITE_ERROR, "failed", error);
    // Without --fail a status of 400 or more still exits 0, so the user is told on stderr. With
    // --include the status line has just been written, and with --json the result says
    // "http-error".
    if (isError && !json && !parser.has("include"))
        std::fprintf(console.err(),
                     "quicclient %s: the server answered %s (exit code 0; --fail makes it 22)\n", command,
                     head.statusLine.c_str());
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
    // A value other than kCarryOn is the exit code to return at once. Of one to four arguments, 1
    // is a URL, 3 and 4 are separate parts, and 2 fits neither form, so it is refused below.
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
                     "quicclient post [options] URL BODY | quicclient post [options] HOST PORT PATH BODY | "
                     "quicclient post [options] --data-binary DATA URL",
                     "Sends an HTTP/1.1 POST with BODY (or --data-binary: @FILE, @- for stdin) and\n"
                     "writes the response body to stdout (or -o FILE) byte for byte. A query in the\n"
                     "URL stays part of the path.",
                     httpOptions(true), kExitCodes);
    if (const int end = parseCommandLine("post", parser, args, 1, 4); end != kCarryOn) return end;
    std::string error;
    const std::vector<std::string>& positional = parser.positional();
    const bool hasData = parser.has("data-binary");
    // Without --data-binary the last argument is BODY and is not counted: HOST PORT PATH BODY is 4
    // - 1 = 3 parts. The minimum of 1 given to parseCommandLine keeps the subtraction from
    // wrapping, and a lone URL gives 0, which is refused.
    const size_t targetParts = hasData ? positional.size() : positional.size() - 1;
    if (targetParts != 1 && targetParts != 3)
        return usageError("post", hasData ? "with --data-binary, expected URL or HOST PORT PATH"
                                          : "expected URL BODY or HOST PORT PATH BODY");
    const std::string type = parser.value("type");
    if (type != "json" && type != "xml" && type != "text")
        return usageError("post", "--type must be json, xml or text, not \"" + printable(type) + "\"");
    HttpTarget target;
    std::string url;
    if (!targetOf({positional.begin(), positional.begin() + static_cast<std::ptrdiff_t>(targetParts)}, target,
                  url, &error))
        return usageError("post", error);
    target.path += target.query; // a POST carries its query in the path
    target.query.clear();
    std::string body;
    // The whole body is in memory before runHttp starts, so reading it does not use up --timeout
    // or --max-time, and an unreadable or oversized one ends the command before anything connects.
    switch (readRequestBody(hasData ? parser.value("data-binary") : positional.back(), body, &error)) {
    case BodyRead::Ok: break;
    case BodyRead::TooLarge:
        std::fprintf(stderr, "quicclient post: %s\n", error.c_str());
        return EXIT_TOO_LARGE;
    case BodyRead::Unreadable:
        std::fprintf(stderr, "quicclient post: %s\n", error.c_str());
        return EXIT_READ_ERROR;
    }
    return runHttp("post", parser, target, url, false, body, type);
}

} // namespace nalo::tools
