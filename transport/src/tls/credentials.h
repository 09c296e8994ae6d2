// GnuTLS credentials built from a QUIC_CREDENTIAL_CONFIG: client trust
// (system store, SSL_CERT_FILE / SSL_CERT_DIR, an extra CA file) or a server
// certificate and key.
#pragma once

#include <msquic.h>

#include <gnutls/gnutls.h>

#include <memory>

namespace nalo::transport {

class TlsCredentials {
public:
    ~TlsCredentials();
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;

    // Validates and loads; returns msquic's status for the config.
    static QUIC_STATUS load(const QUIC_CREDENTIAL_CONFIG* config, std::shared_ptr<TlsCredentials>& out);

    bool isClient() const { return isClient_; }
    bool verifiesPeer() const { return verifyPeer_; }
    gnutls_certificate_credentials_t get() const { return cred_; }

private:
    TlsCredentials() = default;
    bool isClient_ = false;
    bool verifyPeer_ = true;
    gnutls_certificate_credentials_t cred_ = nullptr;
};

} // namespace nalo::transport
