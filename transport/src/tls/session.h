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
    bool earlyData = false;                       // the ticket may carry 0-RTT data
};

// Returns 0 or a GnuTLS error. On success *out must be gnutls_deinit'ed;
// *resuming tells whether GnuTLS took the ticket (a stale or foreign one
// just means a full handshake).
int createClientSession(gnutls_session_t* out, const ClientTlsParams& p, ngtcp2_crypto_conn_ref* ref,
                        bool* resuming);
// Server sessions are able to take early data; it is accepted only once
// acceptEarlyData gives the session its anti-replay cache.
int createServerSession(gnutls_session_t* out, const std::vector<std::string>& alpns,
                        const gnutls_datum_t* ticketKey, ngtcp2_crypto_conn_ref* ref);
// Server, before the ClientHello's extensions are processed (the post
// ClientHello hook): early data with a fresh ClientHello is accepted.
void acceptEarlyData(gnutls_session_t s, gnutls_anti_replay_t antiReplay);
// Client, after the handshake: the server took our early data.
bool earlyDataAccepted(gnutls_session_t s);

// What gnutls_session_get_verify_cert_status returns when no certificate
// verification took place: every bit set, so it is no verification result.
constexpr unsigned kNoVerificationRan = ~0u;

// Maps a failed peer-certificate verification to the TLS alert we report.
uint8_t alertForVerifyStatus(unsigned status);
// The alert a client's failed handshake sends: GnuTLS's own (a chain it
// could not read, a wrong ALPN, a message too large), unless a certificate
// verification ran and failed, whose result says more.
uint8_t alertForFailedHandshake(uint8_t libraryAlert, unsigned verifyStatus);

} // namespace nalo::transport
