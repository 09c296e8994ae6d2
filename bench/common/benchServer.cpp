/*
 * Wraps the test support's certificate and media server helpers for the benchmark programs. A
 * caller makes the certificates first, builds the options from that set, then starts the server
 * with them. A failed start is reported on stderr and passed on as null, which the caller must
 * check.
 */
#include "bench/common/benchServer.h"

#include <cstdio>
#include <string>

#include "tests/support/media/mediaServerOnCertificates.h"

namespace nalo::bench {

certgen::CertificateSet trustedCertificates(const certgen::TempDirectory& dir)
{
    certgen::CertificateSet certs = testsupport::makeCertificates(dir.path());
    testsupport::trustCertificates(certs.caCertFile);
    return certs;
}

tools::MediaServerOptions mediaServerOptions(const certgen::CertificateSet& certs)
{
    return testsupport::mediaServerOptions(&certs);
}

std::unique_ptr<tools::MediaServer> startMediaServer(const char* program,
                                                     const tools::MediaServerOptions& options)
{
    std::string error;
    std::unique_ptr<tools::MediaServer> server = testsupport::startMediaServer(options, &error);
    if (!server) {
        std::fprintf(stderr, "%s: the media server did not start: %s\n", program, error.c_str());
    }
    return server;
}

} // namespace nalo::bench
