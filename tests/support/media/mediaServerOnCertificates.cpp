/*
 * Thin steps a caller chains: make certificates, point the process at their CA, build options from
 * the set, start the server.
 */
#include "tests/support/media/mediaServerOnCertificates.h"

#include <cstdlib>

namespace nalo::testsupport {

certgen::CertificateSet makeCertificates(const std::string& dir)
{
    return certgen::generateCaSigned(dir);
}

void trustCertificates(const std::string& caFile)
{
    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
}

tools::MediaServerOptions mediaServerOptions(const certgen::CertificateSet* certs)
{
    tools::MediaServerOptions options;
    if (certs != nullptr) {
        options.certFile = certs->certFile;
        options.keyFile = certs->keyFile;
    }
    return options;
}

std::unique_ptr<tools::MediaServer> startMediaServer(const tools::MediaServerOptions& options,
                                                     std::string* error)
{
    auto server = std::make_unique<tools::MediaServer>(options);
    // On failure the unique_ptr destroys the server on return, and the caller learns the reason
    // from what start() left in *error.
    if (!server->start(error)) {
        return nullptr;
    }
    return server;
}

} // namespace nalo::testsupport
