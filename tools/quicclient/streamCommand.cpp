// quicclient stream: one streaming session against any echo server.
#include "commands.h"
#include "console.h"
#include "diagnosticFiles.h"
#include "sessionReport.h"
#include "stopSignal.h"
#include "streamSession.h"
#include "tools/common/argParser.h"
#include "tools/common/numberText.h"
#include "trustFile.h"

#include <cstdio>
#include <cstdlib>

namespace nalo::tools {

// Checks the whole command line first, then runs one blocking session through runStreamSession and
// turns its result into a table or a JSON object and an exit code. The first problem found with an
// option ends the command as a usage error, before any connection is tried. Environment variables
// and signal handling are set up between those checks and the session, because the session depends
// on both. A failed or interrupted session still reaches the reporting code, so its partial
// figures are printed as well.
int runStream(const Args& args)
{
    ArgParser parser(
        "stream", "quicclient stream HOST PORT [options]",
        "Connects to a QUIC echo server (such as nalo-media-server) in a role, opens a data\n"
        "channel and the motion channel \"imu_\", streams frames and 64-byte motion samples\n"
        "for a while and reports what was sent and echoed, the echoed MB/s (MB = 10^6\n"
        "bytes) and the imu_ round trip. The server's certificate must be trusted: --ca FILE,\n"
        "or SSL_CERT_FILE in the environment. Ctrl-C (SIGINT) or SIGTERM ends the run early\n"
        "with its summary; a second one ends it at once.",
        {{"role", "ROLE", "player, kinect or cg", "player"},
         {"channel", "NAME", "data channel: vid_, colr, dpth or occ_ (imu_ always runs beside it)", "vid_"},
         {"rate", "FPS", "frames per second; 0 = as fast as the echo keeps up", "0"},
         {"frame-size", "BYTES", "bytes per frame", "65536"},
         {"duration", "SECONDS", "how long to stream", "3"},
         {"imu-rate", "HZ", "motion samples per second", "200"},
         {"no-imu", "", "send no motion samples", ""},
         {"imu-datagrams", "",
          "send imu_ samples as QUIC datagrams (lost ones are not resent; the channel keeps\n"
          "                        its stream when the server takes no datagrams)",
          ""},
         {"migrate-after", "SECONDS",
          "move the connection to another local address this long into the stream (127.0.0.2 from "
          "127.0.0.1, else a new port)",
          ""},
         {"reconnect", "",
          "when the connection is lost, reconnect on the resumption ticket, reopen the\n"
          "                        channels and go on (the echo check restarts with the next frame)",
          ""},
         {"cc", "NAME",
          "congestion control: bbr (the library's realtime mode: loss-tolerant, short network\n"
          "                        queue) or cubic (the library's default)",
          "bbr"},
         {"ca", "FILE", "PEM certificate to trust (sets SSL_CERT_FILE)", ""},
         {"qlog", "DIR", "write a qlog file per connection into DIR (opens in qvis)", ""},
         {"keylog", "FILE",
          "append the TLS secrets to FILE (NSS key log; Wireshark decrypts a capture with it).\n"
          "                        Anyone holding FILE can read the session: keep it private",
          ""},
         {"json", "", "print one JSON object with the result on stdout instead of the table", ""},
         {"verbose", "", "show the library's own output and log on stderr", "", 'v'}},
        "exit codes: 0 the echo came back intact (\"ok\"); 1 the run failed (the reason is\n"
        "printed); 2 bad command line; 130/143 ended by SIGINT/SIGTERM after the summary.\n");
    if (const int end = parseCommandLine("stream", parser, args, 2, 2); end != kCarryOn) return end;
    std::string error;
    StreamSessionConfig config;
    config.host = parser.positional()[0];
    // A migrateAfter of -1 stands for "not asked"; 0 is a valid request, so it cannot serve as the
    // default.
    double rate = 0, seconds = 0, migrateAfter = -1;
    unsigned long long frameSize = 0, imuRate = 0;
    // The && chain stops at the first option that is rejected, which leaves that option's message
    // in error for the checks below.
    if (!parsePort(parser.positional()[1], config.port))
        error = "PORT must be 1-65535";
    else if (parser.number("rate", 0, 100000, rate, &error) &&
             parser.number("duration", 0.1, 3600, seconds, &error) &&
             parser.integer("frame-size", 1, 64ull * 1024 * 1024, frameSize, &error) &&
             parser.integer("imu-rate", 1, 10000, imuRate, &error) &&
             (!parser.has("migrate-after") || parser.number("migrate-after", 0, 3600, migrateAfter, &error)))
        error.clear();
    config.role = parser.value("role");
    config.channel = parser.value("channel");
    // Each check runs only while error is empty, so the earliest problem is the one reported.
    // runStreamSession checks the role and channel again, but a bad value caught there would count
    // as a failed run instead of a bad command line.
    if (error.empty() && !isValidRole(config.role)) error = "--role must be player, kinect or cg";
    if (error.empty()) error = dataChannelProblem(config.channel);
    if (error.empty()) error = congestionControlProblem(parser.value("cc"));
    if (error.empty() && parser.has("ca")) error = caFileProblem(parser.value("ca"));
    if (error.empty() && parser.has("qlog")) error = qlogDirectoryProblem(parser.value("qlog"));
    if (error.empty() && parser.has("keylog")) error = keyLogFileProblem(parser.value("keylog"));
    if (!error.empty()) return usageError("stream", error);
    config.framesPerSecond = rate;
    config.frameSize = static_cast<size_t>(frameSize);
    config.imuPerSecond = static_cast<unsigned>(imuRate);
    // Fractions of a millisecond are cut off: 2.5 s becomes 2500 ms, and 1.2345 s becomes 1234 ms.
    config.duration = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    config.withImu = !parser.has("no-imu");
    config.imuDatagrams = parser.has("imu-datagrams");
    // Set only on request, since runStreamSession takes any count of 0 or more as a wish to move.
    // With 0 the move comes on the first pass of its sending loop.
    if (migrateAfter >= 0)
        config.migrateAfter = std::chrono::milliseconds(static_cast<long long>(migrateAfter * 1000));
    config.reconnect = parser.has("reconnect");
    // The name was checked above, so false can only mean cubic.
    config.realtime = parser.value("cc") == "bbr";
    // The last argument makes --ca replace an SSL_CERT_FILE inherited from the environment.
    if (parser.has("ca")) ::setenv("SSL_CERT_FILE", parser.value("ca").c_str(), 1);
    // GnuTLS writes the secrets of every session once SSLKEYLOGFILE names a
    // file; set here, before any thread or TLS session exists.
    if (parser.has("keylog")) ::setenv("SSLKEYLOGFILE", parser.value("keylog").c_str(), 1);
    if (parser.has("qlog")) config.qlogDirectory = parser.value("qlog");
    const bool json = parser.has("json");

    // Must outlive the session, which polls the flag through the pointer stored in config. The
    // handlers stay installed until this function returns, so they also cover the printing of the
    // summary.
    StopOnSignal stop;
    config.stopSignal = &stop.received();
    Console console(parser.has("verbose"));
    // With --json the opening line is left out, so that stdout holds just the one object.
    if (json)
        console.quiet();
    else
        std::fprintf(console.out(), "streaming %s to %s:%u as %s for %.1f s\n", config.channel.c_str(),
                     config.host.c_str(), static_cast<unsigned>(config.port), config.role.c_str(), seconds);
    // The callback runs on this thread, inside the blocking call, so capturing locals by reference
    // is fine. It comes about every 250 ms while sending and once more after the final wait for
    // echoes; a session that fails early may never call it.
    const StreamSessionResult result = runStreamSession(config, [&](const StreamSessionProgress& p) {
        console.progress(progressLine(config.role, config.channel, p));
    });
    console.endProgress();
    // Carries the requested rate beside the result so the report can compare target with achieved;
    // 0 means no target.
    const SessionRow row{config.role, config.channel, result, rate};
    int exitCode = !result.ok ? EXIT_FAILED : EXIT_OK;
    // A signal outranks the session's own verdict. SIGINT (2) gives 130 and SIGTERM (15) gives
    // 143, whether the stop came while connecting, which leaves ok false, or during a stream that
    // then drained normally.
    if (result.stoppedBySignal != 0) exitCode = exitCodeForSignal(result.stoppedBySignal);
    if (json) {
        Json report = sessionJson(row);
        // The session object knows nothing of the command or the server, so those fields are added
        // here, with the same exit code the process returns.
        report["command"] = "stream";
        report["host"] = config.host;
        report["port"] = config.port;
        report["exit_code"] = exitCode;
        printJson(console.out(), report);
    } else {
        printSummaryTable(console.out(), {row});
        // The table's result column already shows the reason on a terminal;
        // the stderr line is for output that goes elsewhere (a file, a pipe).
        if (!result.ok && !console.isTerminal())
            std::fprintf(console.err(), "quicclient stream: %s\n", result.error.c_str());
    }
    return exitCode;
}

} // namespace nalo::tools
