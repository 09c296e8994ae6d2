// The sample media server on test certificates, as the client suites and the
// benchmarks run it in-process: a CA-signed certificate set made in a
// temporary directory, trusted through SSL_CERT_FILE (as a device trusts its
// store), and the server presenting it on a loopback ephemeral port.
#pragma once

#include "tools/certgen/certgen.h"
#include "tools/mediaserver/mediaServer.h"

#include <memory>
#include <string>

namespace nalo::testsupport {

// Makes a certificate set in dir (its CA and a leaf for localhost,
// 127.0.0.1 and ::1).
certgen::CertificateSet makeCertificates(const std::string& dir);
// Points SSL_CERT_FILE at caFile: every client made afterwards in this
// process trusts it. Call before any thread exists (setenv is not
// thread-safe).
void trustCertificates(const std::string& caFile);

// Server options presenting certs (none: a throwaway self-signed
// certificate); the rest at the server's defaults.
tools::MediaServerOptions mediaServerOptions(const certgen::CertificateSet* certs);

// The started server, or null with the reason in *error.
std::unique_ptr<tools::MediaServer> startMediaServer(const tools::MediaServerOptions& options,
                                                     std::string* error);

} // namespace nalo::testsupport
