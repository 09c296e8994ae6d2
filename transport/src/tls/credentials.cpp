/*
 * Turns an msquic credential config into GnuTLS credentials in three stages: reject bad or
 * unsupported configs, load a certificate and key if the type has one, then load trust anchors for
 * clients and for servers that verify their peer. load builds its own object and hands it to out
 * only at the end, so a failure leaves out as it was. The destructor frees the GnuTLS handle, also
 * when load returns early.
 */
#include "tls/credentials.h"

#include "common/log.h"

#include <gnutls/x509.h>

#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace nalo::transport {

namespace {
// Flags that only Schannel understands; Linux msquic refuses them.
constexpr uint32_t kSchannelOnlyFlags =
    QUIC_CREDENTIAL_FLAG_ENABLE_OCSP | QUIC_CREDENTIAL_FLAG_REVOCATION_CHECK_END_CERT |
    QUIC_CREDENTIAL_FLAG_REVOCATION_CHECK_CHAIN | QUIC_CREDENTIAL_FLAG_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
    QUIC_CREDENTIAL_FLAG_IGNORE_NO_REVOCATION_CHECK | QUIC_CREDENTIAL_FLAG_IGNORE_REVOCATION_OFFLINE |
    QUIC_CREDENTIAL_FLAG_USE_SUPPLIED_CREDENTIALS | QUIC_CREDENTIAL_FLAG_USE_SYSTEM_MAPPER |
    QUIC_CREDENTIAL_FLAG_CACHE_ONLY_URL_RETRIEVAL | QUIC_CREDENTIAL_FLAG_REVOCATION_CHECK_CACHE_ONLY |
    QUIC_CREDENTIAL_FLAG_INPROC_PEER_CERTIFICATE | QUIC_CREDENTIAL_FLAG_DISABLE_AIA;

bool nonEmpty(const char* s)
{
    return s != nullptr && s[0] != '\0';
}
} // namespace

TlsCredentials::~TlsCredentials()
{
    if (cred_) gnutls_certificate_free_credentials(cred_);
}

QUIC_STATUS TlsCredentials::load(const QUIC_CREDENTIAL_CONFIG* config, std::shared_ptr<TlsCredentials>& out)
{
    if (config == nullptr || config->Reserved != nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    const uint32_t flags = uint32_t(config->Flags);
    const bool isClient = (flags & QUIC_CREDENTIAL_FLAG_CLIENT) != 0;
    // Only the handler's presence is checked; load does its work synchronously and never calls it.
    if ((flags & QUIC_CREDENTIAL_FLAG_LOAD_ASYNCHRONOUS) && config->AsyncHandler == nullptr)
        return QUIC_STATUS_INVALID_PARAMETER;
    // Deferred validation leaves the verdict to the app, which needs the certificate-received
    // indication to give one, so the first flag is refused without the second.
    if ((flags & QUIC_CREDENTIAL_FLAG_DEFER_CERTIFICATE_VALIDATION) &&
        !(flags & QUIC_CREDENTIAL_FLAG_INDICATE_CERTIFICATE_RECEIVED))
        return QUIC_STATUS_INVALID_PARAMETER;
    // The flag combinations are checked first, so a config with both faults reports
    // INVALID_PARAMETER rather than NOT_SUPPORTED.
    if (flags & kSchannelOnlyFlags) return QUIC_STATUS_NOT_SUPPORTED;
    // A client can go without a certificate of its own; a server can't.
    if (config->Type == QUIC_CREDENTIAL_TYPE_NONE && !isClient) return QUIC_STATUS_INVALID_PARAMETER;
    switch (config->Type) {
    case QUIC_CREDENTIAL_TYPE_NONE:
    case QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE:
    case QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE_PROTECTED:
    case QUIC_CREDENTIAL_TYPE_CERTIFICATE_PKCS12: break;
    case QUIC_CREDENTIAL_TYPE_CERTIFICATE_HASH:
    case QUIC_CREDENTIAL_TYPE_CERTIFICATE_HASH_STORE:
    case QUIC_CREDENTIAL_TYPE_CERTIFICATE_CONTEXT: return QUIC_STATUS_NOT_SUPPORTED;
    default: return QUIC_STATUS_INVALID_PARAMETER;
    }
    if ((flags & QUIC_CREDENTIAL_FLAG_SET_CA_CERTIFICATE_FILE) && !nonEmpty(config->CaCertificateFile))
        return QUIC_STATUS_INVALID_PARAMETER;

    // std::make_shared can't reach the private constructor. From here on, an early return destroys
    // creds and whatever it has loaded.
    std::shared_ptr<TlsCredentials> creds(new TlsCredentials());
    creds->isClient_ = isClient;
    // The defaults are opposite: with neither flag set, a client verifies its server, while a
    // server doesn't verify its client.
    creds->verifyPeer_ = isClient ? !(flags & QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION)
                                  : (flags & QUIC_CREDENTIAL_FLAG_REQUIRE_CLIENT_AUTHENTICATION);
    if (gnutls_certificate_allocate_credentials(&creds->cred_) != GNUTLS_E_SUCCESS)
        return QUIC_STATUS_OUT_OF_MEMORY;

    int rv = 0;
    switch (config->Type) {
    case QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE: {
        const QUIC_CERTIFICATE_FILE* f = config->CertificateFile;
        if (!f || !nonEmpty(f->CertificateFile) || !nonEmpty(f->PrivateKeyFile))
            return QUIC_STATUS_INVALID_PARAMETER;
        rv = gnutls_certificate_set_x509_key_file2(creds->cred_, f->CertificateFile, f->PrivateKeyFile,
                                                   GNUTLS_X509_FMT_PEM, nullptr, 0);
        break;
    }
    case QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE_PROTECTED: {
        const QUIC_CERTIFICATE_FILE_PROTECTED* f = config->CertificateFileProtected;
        if (!f || !nonEmpty(f->CertificateFile) || !nonEmpty(f->PrivateKeyFile) ||
            f->PrivateKeyPassword == nullptr)
            return QUIC_STATUS_INVALID_PARAMETER;
        rv = gnutls_certificate_set_x509_key_file2(creds->cred_, f->CertificateFile, f->PrivateKeyFile,
                                                   GNUTLS_X509_FMT_PEM, f->PrivateKeyPassword, 0);
        break;
    }
    case QUIC_CREDENTIAL_TYPE_CERTIFICATE_PKCS12: {
        const QUIC_CERTIFICATE_PKCS12* p = config->CertificatePkcs12;
        if (!p || !p->Asn1Blob || p->Asn1BlobLength == 0) return QUIC_STATUS_INVALID_PARAMETER;
        // gnutls_datum_t has no const data pointer, hence the cast; blob only wraps the caller's
        // bytes, without copying them.
        gnutls_datum_t blob{const_cast<unsigned char*>(p->Asn1Blob), p->Asn1BlobLength};
        rv = gnutls_certificate_set_x509_simple_pkcs12_mem(
            creds->cred_, &blob, GNUTLS_X509_FMT_DER, p->PrivateKeyPassword ? p->PrivateKeyPassword : "");
        break;
    }
    default: break;
    }
    // Only negative values are errors, and TYPE_NONE gets here with rv still 0. The caller sees
    // just TLS_ERROR; the GnuTLS reason goes to the log.
    if (rv < 0) {
        NALO_TLOG(LogLevel::Error, "loading certificate/key: %s", gnutls_strerror(rv));
        return QUIC_STATUS_TLS_ERROR;
    }

    // A client gets trust anchors even when NO_CERTIFICATE_VALIDATION turned verifyPeer_ off; a
    // server gets them only when it requires client authentication.
    if (creds->verifyPeer_ || isClient) {
        // Trust as OpenSSL's default paths would give: the system store, then
        // SSL_CERT_FILE / SSL_CERT_DIR, then the app's extra CA file.
        // A missing or unreadable system store is not fatal: the env files or
        // the CA file may be all the trust an app wants.
        gnutls_certificate_set_x509_system_trust(creds->cred_);
        // The environment usually names the system store again, and a
        // hashed directory holds each certificate under two names: without
        // dropping duplicates a client kept every CA up to three times
        // (about 4 MB more per process with Debian's store).
        gnutls_x509_trust_list_t trust = nullptr;
        // The list still belongs to cred_, so what is added through it counts for these
        // credentials, and it must not be freed here.
        gnutls_certificate_get_trust_list(creds->cred_, &trust);
        constexpr unsigned kTrustFlags = GNUTLS_TL_USE_IN_TLS | GNUTLS_TL_NO_DUPLICATES;
        // Results are ignored for both variables, so an unreadable file or directory doesn't fail
        // the load.
        if (const char* file = std::getenv("SSL_CERT_FILE"); nonEmpty(file))
            gnutls_x509_trust_list_add_trust_file(trust, file, nullptr, GNUTLS_X509_FMT_PEM, kTrustFlags, 0);
        if (const char* dir = std::getenv("SSL_CERT_DIR"); nonEmpty(dir))
            gnutls_x509_trust_list_add_trust_dir(trust, dir, nullptr, GNUTLS_X509_FMT_PEM, kTrustFlags, 0);
#ifdef __GLIBC__
        // The duplicates were parsed before they were dropped; hand the
        // pages they held back now rather than keep them for the process's
        // lifetime.
        malloc_trim(0);
#endif
        if (flags & QUIC_CREDENTIAL_FLAG_SET_CA_CERTIFICATE_FILE) {
            rv = gnutls_certificate_set_x509_trust_file(creds->cred_, config->CaCertificateFile,
                                                        GNUTLS_X509_FMT_PEM);
            // This call returns the number of certificates processed, so 0 means a file without
            // any. Unlike the sources above, this file was named in the config, so failing to load
            // it fails the whole load.
            if (rv <= 0) {
                NALO_TLOG(LogLevel::Error, "loading CA file: %s",
                          rv < 0 ? gnutls_strerror(rv) : "no certificates");
                return QUIC_STATUS_TLS_ERROR;
            }
        }
    }
    out = std::move(creds);
    return QUIC_STATUS_SUCCESS;
}

} // namespace nalo::transport
