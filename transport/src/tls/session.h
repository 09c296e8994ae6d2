// GnuTLS session setup for QUIC (TLS 1.3 only, no middlebox compat mode).
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nalo::transport {

struct ClientTlsParams {
    gnutls_certificate_credentials_t cred = nullptr;
    const std::vector<std::string>* alpns = nullptr;
    const std::string* sni = nullptr;             // empty: no SNI (IP literal target)
    const std::string* verifyName = nullptr;      // null: no verification
    const std::vector<uint8_t>* ticket = nullptr; // resume with this session data
};

// Returns 0 or a GnuTLS error. On success *out must be gnutls_deinit'ed.
int createClientSession(gnutls_session_t* out, const ClientTlsParams& p, ngtcp2_crypto_conn_ref* ref);
int createServerSession(gnutls_session_t* out, const std::vector<std::string>& alpns,
                        const gnutls_datum_t* ticketKey, ngtcp2_crypto_conn_ref* ref);

// Maps a failed peer-certificate verification to the TLS alert we report.
uint8_t alertForVerifyStatus(unsigned status);

} // namespace nalo::transport
