// The media server a benchmark measures against, in its own process: a
// CA-signed certificate made in a temporary directory and trusted through
// SSL_CERT_FILE (as a device trusts its store), and the server presenting it
// on a loopback ephemeral port.
#pragma once

#include "tools/certgen/certgen.h"
#include "tools/mediaserver/mediaServer.h"

#include <memory>

namespace nalo::bench {

// A certificate set made in dir whose CA every client of this process trusts.
certgen::CertificateSet trustedCertificates(const certgen::TempDirectory& dir);

// Server options presenting certs; the rest at the server's defaults.
tools::MediaServerOptions mediaServerOptions(const certgen::CertificateSet& certs);

// The started server, or null after a line on stderr naming the benchmark
// (program) and why the server did not start.
std::unique_ptr<tools::MediaServer> startMediaServer(const char* program,
                                                     const tools::MediaServerOptions& options);

} // namespace nalo::bench
