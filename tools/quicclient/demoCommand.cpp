// quicclient demo: the sample servers in this process on loopback, a
// streaming session in each role, then the content list and an HTTP GET.
#include "commands.h"
#include "console.h"
#include "contentServer.h"
#include "demoHttpServer.h"
#include "mediaServer.h"
#include "sessionReport.h"
#include "stopSignal.h"
#include "streamSession.h"
#include "tools/certgen/certgen.h"
#include "tools/common/argParser.h"

#include "quicclient/client/NaloQuicClient.h"
#include "quicclient/connection/tcp/http11.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace nalo::tools {

// Setup failures (certificate, a server that does not start) end the run at once with EXIT_FAILED.
// After that, a failed session, content list or GET only clears ok, so the later steps still run
// and appear in the report.
int runDemo(const Args& args)
{
    ArgParser parser("demo", "quicclient demo [options]",
                     "Starts the sample media server (QUIC echo), the sample content server and a\n"
                     "tiny HTTP server in this process on loopback, then, for each role (player,\n"
                     "kinect, cg), connects, waits until the connection is usable, opens \"vid_\" and\n"
                     "\"imu_\", streams frames and motion samples and prints a summary: bytes, MB/s,\n"
                     "imu round trip p50/p99. Then it fetches the content list and makes an HTTP GET.",
                     {{"duration", "SECONDS", "streaming time per role", "3"},
                      {"frame-size", "BYTES", "bytes per vid_ frame", "65536"},
                      {"cc", "NAME",
                       "congestion control of the client and the media server: bbr (realtime\n"
                       "                        mode) or cubic (the library's default)",
                       "bbr"},
                      {"json", "", "print one JSON object with every result on stdout", ""},
                      {"verbose", "", "show the library's and the servers' own output on stderr", "", 'v'}},
                     "exit codes: 0 every step worked; 1 a step failed; 2 bad command line;\n"
                     "130/143 ended by SIGINT/SIGTERM after the summary.\n");
    // kCarryOn is -1 because 0 is already taken: EXIT_OK here means the help was printed and the
    // demo must not run.
    if (const int end = parseCommandLine("demo", parser, args, 0, 0); end != kCarryOn) return end;
    std::string error;
    double seconds = 0;
    unsigned long long frameSize = 0;
    // The || stops at the first bad option, so error describes that one. A frame may have 1 to
    // 16777216 bytes.
    if (!parser.number("duration", 0.5, 15, seconds, &error) ||
        !parser.integer("frame-size", 1, 16ull * 1024 * 1024, frameSize, &error))
        return usageError("demo", error);
    // An empty problem means the name is accepted. Checking it here lets the next line treat
    // everything other than "bbr" as cubic.
    if (const std::string problem = congestionControlProblem(parser.value("cc")); !problem.empty())
        return usageError("demo", problem);
    const bool realtime = parser.value("cc") == "bbr";
    const bool verbose = parser.has("verbose");
    const bool json = parser.has("json");

    // The certificate is made and trusted before any thread starts, so the
    // environment is never changed under a running transport.
    std::unique_ptr<certgen::TempDirectory> certDir;
    certgen::CertificateSet certs;
    try {
        // certDir is declared outside the try block so that the directory object lasts until
        // runDemo returns; the media server and the clients use the files made in it.
        certDir = std::make_unique<certgen::TempDirectory>("quicclient-demo");
        certs = certgen::generateSelfSigned(certDir->path());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quicclient demo: cannot make a certificate: %s\n", e.what());
        return EXIT_FAILED;
    }
    ::setenv("SSL_CERT_FILE", certs.caCertFile.c_str(), 1);

    // received() stays 0 until a signal arrives. Each session gets a pointer to it and the role
    // loop checks it, so a signal ends the streaming early but still leads to the summary.
    StopOnSignal stop;
    // Built after the argument and certificate errors, which go to stderr directly. Its destructor
    // restores the library's print sink and log level on every return from here on.
    Console console(verbose);
    // With --json the human-readable text goes nowhere; stdout holds the object.
    struct FileCloser {
        void operator()(FILE* file) const { std::fclose(file); }
    };
    const std::unique_ptr<FILE, FileCloser> discard(json ? std::fopen("/dev/null", "w") : nullptr);
    // If /dev/null cannot be opened under --json, the readable text falls back to stderr, so
    // stdout still carries nothing but the JSON object.
    FILE* out = discard ? discard.get() : json ? console.err() : console.out();
    if (json) console.quiet();
    Json report = {{"command", "demo"}};

    MediaServerOptions mediaOptions;
    // The same certificate that SSL_CERT_FILE now vouches for; with these left empty the server
    // would make its own, which the clients here would not trust. The port stays 0, so the system
    // picks a free one.
    mediaOptions.certFile = certs.certFile;
    mediaOptions.keyFile = certs.keyFile;
    mediaOptions.verbose = verbose;
    mediaOptions.realtime = realtime;
    MediaServer media(mediaOptions);
    ContentServerOptions contentOptions;
    contentOptions.verbose = verbose;
    ContentServer content(contentOptions);
    DemoHttpServer http;
    if (!media.start(&error)) {
        std::fprintf(console.err(), "quicclient demo: the media server did not start: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    // The HTTP server is not tried when the content server fails, so error keeps the reason of the
    // one that did. The media server already running is stopped by its destructor.
    if (!content.start(&error) || !http.start(&error)) {
        std::fprintf(console.err(), "quicclient demo: a TCP server did not start: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    std::fprintf(out,
                 "quicclient demo\n"
                 "  media server    127.0.0.1:%u (QUIC, echo; trusted through SSL_CERT_FILE)\n"
                 "  content server  127.0.0.1:%u (TCP)\n"
                 "  HTTP server     127.0.0.1:%u\n\n",
                 static_cast<unsigned>(media.port()), static_cast<unsigned>(content.port()),
                 static_cast<unsigned>(http.port()));

    std::vector<SessionRow> rows;
    bool ok = true;
    for (const char* role : {"player", "kinect", "cg"}) {
        // A signal skips the remaining roles; the rows gathered so far are still printed.
        if (stop.received().load() != 0) break;
        StreamSessionConfig config;
        config.stopSignal = &stop.received();
        config.port = media.port();
        config.role = role;
        config.frameSize = static_cast<size_t>(frameSize);
        config.realtime = realtime;
        // The duration is a fraction of seconds between 0.5 and 15, so it is scaled before the
        // cast: 1.5 becomes 1500 ms, where casting first would give 1000.
        config.duration = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        StreamSessionResult result = runStreamSession(
            config, [&](const StreamSessionProgress& p) { console.progress(progressLine(role, "vid_", p)); });
        // Closes the live line before a failure message or the next role's progress is printed.
        console.endProgress();
        // On a terminal the table's result column shows the reason.
        if (!result.ok && !json && !console.isTerminal())
            std::fprintf(console.err(), "  %s: %s\n", role, result.error.c_str());
        // Read result before the move below empties it. A session that reports ok but got no bytes
        // echoed also counts as failed.
        ok = ok && result.ok && result.bytesEchoed > 0;
        rows.push_back({role, "vid_", std::move(result), 0});
    }
    std::fprintf(out, "\n");
    printSummaryTable(out, rows);
    // Set to an array explicitly so that a signal before the first role yields an empty list, not
    // a missing key.
    report["sessions"] = Json::array();
    for (const SessionRow& row : rows) report["sessions"].push_back(sessionJson(row));

    std::fprintf(out, "\nmedia server counts:\n");
    // The counts cover the whole server, so each channel's line adds up the roles that ran.
    for (const ChannelStats& s : media.stats())
        std::fprintf(out, "  %-8s in %12s  out %12s\n", s.channel.c_str(), formatBytes(s.bytesIn).c_str(),
                     formatBytes(s.bytesOut).c_str());

    // The TCP-side calls need no QUIC runtime.
    quicclient::client::NaloQuicClient client("", "", false, 0);
    client.initialize();
    const std::string list = client.getContentInfos("127.0.0.1", content.port());
    std::fprintf(out, "\ncontent list from 127.0.0.1:%u (%zu bytes):\n%s",
                 static_cast<unsigned>(content.port()), list.size(), list.c_str());
    report["contents"] = {
        {"port", content.port()}, {"bytes", list.size()}, {"result", list.empty() ? "failed" : "ok"}};
    // An empty list is the only sign of failure here. Under --json the message is dropped because
    // the report already says "failed".
    if (list.empty()) {
        if (!json) std::fprintf(console.err(), "quicclient demo: no content list came back\n");
        ok = false;
    }
    quicclient::client::Http11 httpClient;
    const quicclient::client::HttpExchangeResult get =
        httpClient.exchange("127.0.0.1", "/demo", http.port(), "?from=quicclient", true, "none");
    std::fprintf(out, "\nHTTP GET http://127.0.0.1:%u/demo?from=quicclient: status %d\n%s",
                 static_cast<unsigned>(http.port()), get.status, get.body.c_str());
    // Both parts are needed: a complete 404 fails, and so does a 200 whose exchange did not
    // complete.
    const bool getOk = get.outcome == quicclient::client::HttpOutcome::Complete && get.status == 200;
    report["http_get"] = {{"port", http.port()},
                          {"status", get.status},
                          {"body_bytes", get.body.size()},
                          {"result", getOk ? "ok" : "failed"}};
    if (!getOk) {
        if (!json) std::fprintf(console.err(), "quicclient demo: the HTTP GET did not answer 200\n");
        ok = false;
    }

    // Stopped before the result is printed. MediaServer's destructor stops again later, which is
    // harmless because stop() is idempotent.
    media.stop();
    content.stop();
    http.stop();
    // Read once, so the closing line, the JSON and the exit code agree even if a signal arrives
    // while they are being written.
    const int signal = stop.received().load();
    std::fprintf(out, "\n%s\n",
                 signal != 0 ? ("demo stopped by " + signalName(signal)).c_str()
                 : ok        ? "demo finished: all roles streamed, content list and HTTP GET answered"
                             : "demo FAILED (see above)");
    // A signal outranks ok: SIGINT gives 130 even when a session failed, and "stopped" in the
    // report.
    const int exitCode = signal != 0 ? exitCodeForSignal(signal) : ok ? EXIT_OK : EXIT_FAILED;
    if (json) {
        report["result"] = signal != 0 ? "stopped" : ok ? "ok" : "failed";
        report["exit_code"] = exitCode;
        // Written to console.out(), not out, which discards its text under --json.
        printJson(console.out(), report);
    }
    return exitCode;
}

} // namespace nalo::tools
