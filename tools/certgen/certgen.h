// Throwaway X.509 certificates for tests, sample servers and benchmarks.
//
// Generates a CA plus a leaf signed by it (or a self-signed leaf) for a list of
// DNS names and IP addresses, and writes them as PEM files into a directory.
// Private keys are written with mode 0600 and never printed or logged.
// Failures throw std::runtime_error naming the GnuTLS call that failed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace nalo::certgen {

struct CertOptions {
    // Subject alternative names; entries that parse as IPv4/IPv6 literals become
    // IP-address SANs, everything else a DNS-name SAN.
    std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
    // Common name of the leaf; empty means the first entry of `names`.
    std::string commonName;
    std::string caCommonName = "Nalo Test CA";
    // Validity window relative to now. A negative notBeforeOffset keeps the
    // certificate valid on peers whose clock lags slightly; moving the whole
    // window into the past yields an expired certificate for negative tests.
    std::chrono::seconds notBeforeOffset = std::chrono::hours(-1);
    std::chrono::seconds validFor = std::chrono::hours(24 * 7);
    // Prepended to every file name, so several sets can share one directory.
    std::string filePrefix;
    // CA-signed sets: intermediate authorities between the CA and the leaf
    // (the leaf's file then holds the leaf followed by them, as a server
    // sends its chain), and bytes of an opaque non-critical extension added
    // to each of those certificates, to make a chain or a leaf as large as a
    // test needs.
    size_t intermediates = 0;
    size_t paddingBytes = 0;
    // Where an existing CA signs the chain instead of a new one (its files
    // are then the set's CA files): both empty, or both set.
    std::string issuerCertFile;
    std::string issuerKeyFile;
};

// Paths of the PEM files written. For a self-signed set the leaf is its own
// trust anchor: caCertFile == certFile and caKeyFile == keyFile.
struct CertificateSet {
    std::string caCertFile;
    std::string caKeyFile;
    std::string certFile;
    std::string keyFile;
};

// Writes <prefix>ca.pem, <prefix>ca-key.pem, <prefix>cert.pem, <prefix>key.pem.
// The directory is created if needed.
CertificateSet generateCaSigned(const std::string& directory, const CertOptions& options = {});

// Writes <prefix>cert.pem and <prefix>key.pem (a self-signed leaf).
CertificateSet generateSelfSigned(const std::string& directory, const CertOptions& options = {});

// A private directory under $TMPDIR (or /tmp), removed with its contents on
// destruction. Handy home for generated certificates.
class TempDirectory {
public:
    explicit TempDirectory(const std::string& prefix = "nalo-certs");
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace nalo::certgen
