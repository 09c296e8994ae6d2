/*
 * Prepares a benchmark's media server: certificates first, then options naming their files, then
 * the started server.
 */
#include "bench/common/benchServer.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace nalo::bench {

certgen::CertificateSet trustedCertificates(const certgen::TempDirectory& dir)
{
    // The last setenv argument replaces any value already set. The change is process-wide and
    // setenv is not thread-safe, so call this before other threads start.
    certgen::CertificateSet certs = certgen::generateCaSigned(dir.path());
    ::setenv("SSL_CERT_FILE", certs.caCertFile.c_str(), 1);
    return certs;
}

tools::MediaServerOptions mediaServerOptions(const certgen::CertificateSet& certs)
{
    tools::MediaServerOptions options;
    options.certFile = certs.certFile;
    options.keyFile = certs.keyFile;
    return options;
}

std::unique_ptr<tools::MediaServer> startMediaServer(const char* program,
                                                     const tools::MediaServerOptions& options)
{
    auto server = std::make_unique<tools::MediaServer>(options);
    std::string error;
    // On failure the unique_ptr destroys the server on return.
    if (!server->start(&error)) {
        std::fprintf(stderr, "%s: the media server did not start: %s\n", program, error.c_str());
        return nullptr;
    }
    return server;
}

} // namespace nalo::bench
