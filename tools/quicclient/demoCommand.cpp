// quicclient demo: the sample servers in this process on loopback, a
// streaming session in each role, then the content list and an HTTP GET.
#include "commands.h"
#include "console.h"
#include "contentServer.h"
#include "demoHttpServer.h"
#include "mediaServer.h"
#include "sessionReport.h"
#include "streamSession.h"
#include "tools/certgen/certgen.h"
#include "tools/common/argParser.h"
#include "tools/common/numberText.h"

#include "quicclient/client/NaloQuicClient.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace nalo::tools {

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
                      {"verbose", "", "show the library's and the servers' own output", ""}});
    std::string error;
    if (!parser.parse(args, 0, 0, &error)) {
        std::fprintf(stderr, "quicclient demo: %s\n(quicclient demo --help)\n", error.c_str());
        return EXIT_USAGE;
    }
    if (parser.helpRequested()) {
        std::fputs(parser.usage().c_str(), stdout);
        return EXIT_OK;
    }
    double seconds = 0;
    unsigned long long frameSize = 0;
    if (!parser.number("duration", 0.5, 15, seconds, &error) ||
        !parser.integer("frame-size", 1, 16ull * 1024 * 1024, frameSize, &error)) {
        std::fprintf(stderr, "quicclient demo: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    const bool verbose = parser.has("verbose");

    // The certificate is made and trusted before any thread starts, so the
    // environment is never changed under a running transport.
    std::unique_ptr<certgen::TempDirectory> certDir;
    certgen::CertificateSet certs;
    try {
        certDir = std::make_unique<certgen::TempDirectory>("quicclient-demo");
        certs = certgen::generateSelfSigned(certDir->path());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quicclient demo: cannot make a certificate: %s\n", e.what());
        return EXIT_FAILED;
    }
    ::setenv("SSL_CERT_FILE", certs.caCertFile.c_str(), 1);

    Console console(verbose);
    FILE* out = console.out();

    MediaServerOptions mediaOptions;
    mediaOptions.certFile = certs.certFile;
    mediaOptions.keyFile = certs.keyFile;
    mediaOptions.verbose = verbose;
    MediaServer media(mediaOptions);
    ContentServerOptions contentOptions;
    contentOptions.verbose = verbose;
    ContentServer content(contentOptions);
    DemoHttpServer http;
    if (!media.start(&error)) {
        std::fprintf(console.err(), "quicclient demo: the media server did not start: %s\n", error.c_str());
        return EXIT_FAILED;
    }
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
        StreamSessionConfig config;
        config.port = media.port();
        config.role = role;
        config.frameSize = static_cast<size_t>(frameSize);
        config.duration = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        StreamSessionResult result = runStreamSession(
            config, [&](const StreamSessionProgress& p) { console.progress(progressLine(role, "vid_", p)); });
        console.endProgress();
        if (!result.ok) std::fprintf(console.err(), "  %s: %s\n", role, result.error.c_str());
        ok = ok && result.ok && result.bytesEchoed > 0;
        rows.push_back({role, "vid_", std::move(result)});
    }
    std::fprintf(out, "\n");
    printSummaryTable(out, rows);

    std::fprintf(out, "\nmedia server counts:\n");
    for (const ChannelStats& s : media.stats())
        std::fprintf(out, "  %-8s in %12s  out %12s\n", s.channel.c_str(), formatBytes(s.bytesIn).c_str(),
                     formatBytes(s.bytesOut).c_str());

    // The TCP-side calls need no QUIC runtime.
    quicclient::client::NaloQuicClient client("", "", false, 0);
    client.initialize();
    const std::string list = client.getContentInfos("127.0.0.1", content.port());
    std::fprintf(out, "\ncontent list from 127.0.0.1:%u (%zu bytes):\n%s",
                 static_cast<unsigned>(content.port()), list.size(), list.c_str());
    if (list.empty()) {
        std::fprintf(console.err(), "quicclient demo: no content list came back\n");
        ok = false;
    }
    const std::string body = client.requestHttp11Get("127.0.0.1", "/demo", http.port(), "?from=quicclient");
    std::fprintf(out, "\nHTTP GET http://127.0.0.1:%u/demo?from=quicclient:\n%s",
                 static_cast<unsigned>(http.port()), body.c_str());
    if (body.empty()) {
        std::fprintf(console.err(), "quicclient demo: the HTTP GET brought no body\n");
        ok = false;
    }

    media.stop();
    content.stop();
    http.stop();
    std::fprintf(out, "\n%s\n",
                 ok ? "demo finished: all roles streamed, content list and HTTP GET answered"
                    : "demo FAILED (see above)");
    return ok ? EXIT_OK : EXIT_FAILED;
}

} // namespace nalo::tools
