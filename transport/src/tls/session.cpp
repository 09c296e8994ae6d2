#include "tls/session.h"

#include "api/connection.h"
#include "common/log.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace nalo::transport {

namespace {
// TLS 1.3 only; QUIC forbids the compatibility mode; ciphers ngtcp2 handles.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                                  "+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE";

Connection* connectionOf(gnutls_session_t session)
{
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return ref ? static_cast<Connection*>(ref->user_data) : nullptr;
}

int ticketHook(gnutls_session_t session, unsigned htype, unsigned when, unsigned incoming,
               const gnutls_datum_t*)
{
    if (htype == GNUTLS_HANDSHAKE_NEW_SESSION_TICKET && when == GNUTLS_HOOK_POST && incoming) {
        if (Connection* c = connectionOf(session)) c->onSessionTicket();
    }
    return 0;
}

int serverMessageHook(gnutls_session_t session, unsigned htype, unsigned when, unsigned incoming,
                      const gnutls_datum_t* msg)
{
    Connection* c = connectionOf(session);
    if (!c || !msg || when != GNUTLS_HOOK_PRE) return 0;
    if (htype == GNUTLS_HANDSHAKE_CLIENT_HELLO && incoming) c->onClientHelloMessage(msg->data, msg->size);
    if (htype == GNUTLS_HANDSHAKE_NEW_SESSION_TICKET && !incoming) c->onTicketSent(msg->data, msg->size);
    return 0;
}

int clientHelloHook(gnutls_session_t session)
{
    Connection* c = connectionOf(session);
    return c ? c->onClientHello() : GNUTLS_E_INTERNAL_ERROR;
}

int setAlpns(gnutls_session_t s, const std::vector<std::string>& alpns, unsigned flags)
{
    std::vector<gnutls_datum_t> list;
    for (const auto& a : alpns)
        list.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), unsigned(a.size())});
    return gnutls_alpn_set_protocols(s, list.data(), unsigned(list.size()), flags);
}
} // namespace

int createClientSession(gnutls_session_t* out, const ClientTlsParams& p, ngtcp2_crypto_conn_ref* ref,
                        bool* resuming)
{
    gnutls_session_t s = nullptr;
    *resuming = false;
    // QUIC carries no EndOfEarlyData message (RFC 9001, 8.3).
    const unsigned early = p.earlyData ? GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA : 0;
    int rv = gnutls_init(&s, GNUTLS_CLIENT | early);
    if (rv != 0) return rv;
    auto fail = [&](int err) {
        gnutls_deinit(s);
        return err;
    };
    if ((rv = gnutls_priority_set_direct(s, kPriority, nullptr)) != 0) return fail(rv);
    if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) return fail(GNUTLS_E_INTERNAL_ERROR);
    gnutls_session_set_ptr(s, ref);
    if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, p.cred)) != 0) return fail(rv);
    if ((rv = setAlpns(s, *p.alpns, GNUTLS_ALPN_MANDATORY)) != 0) return fail(rv);
    if (p.sni && !p.sni->empty()) {
        rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, p.sni->data(), p.sni->size());
        if (rv != 0) return fail(rv);
    }
    if (p.verifyName) gnutls_session_set_verify_cert(s, p.verifyName->c_str(), 0);
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST, ticketHook);
    if (p.ticket && !p.ticket->empty()) {
        // A stale or foreign ticket just means a full handshake.
        if (gnutls_session_set_data(s, p.ticket->data(), p.ticket->size()) != 0)
            NALO_TLOG(LogLevel::Info, "resumption ticket not usable; full handshake");
        else
            *resuming = true;
    }
    *out = s;
    return 0;
}

int createServerSession(gnutls_session_t* out, const std::vector<std::string>& alpns,
                        const gnutls_datum_t* ticketKey, ngtcp2_crypto_conn_ref* ref)
{
    gnutls_session_t s = nullptr;
    // Tickets go out only when the app asks (ConnectionSendResumptionTicket).
    // Early data is possible from the start (the configuration that decides
    // is known only in the ClientHello hook); without an anti-replay cache
    // GnuTLS refuses it, so acceptEarlyData is what turns it on.
    int rv = gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_ENABLE_EARLY_DATA |
                                 GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv != 0) return rv;
    auto fail = [&](int err) {
        gnutls_deinit(s);
        return err;
    };
    if ((rv = gnutls_priority_set_direct(s, kPriority, nullptr)) != 0) return fail(rv);
    if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0) return fail(GNUTLS_E_INTERNAL_ERROR);
    gnutls_session_set_ptr(s, ref);
    if ((rv = setAlpns(s, alpns, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE)) != 0)
        return fail(rv);
    if (ticketKey && (rv = gnutls_session_ticket_enable_server(s, ticketKey)) != 0) return fail(rv);
    // QUIC servers that take early data announce this limit (RFC 9001, 4.6.1).
    if ((rv = gnutls_record_set_max_early_data_size(s, 0xffffffffu)) != 0) return fail(rv);
    gnutls_handshake_set_post_client_hello_function(s, clientHelloHook);
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_PRE, serverMessageHook);
    *out = s;
    return 0;
}

void acceptEarlyData(gnutls_session_t s, gnutls_anti_replay_t antiReplay)
{
    if (antiReplay) gnutls_anti_replay_enable(s, antiReplay);
}

bool earlyDataAccepted(gnutls_session_t s)
{
    return (gnutls_session_get_flags(s) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
}

uint8_t alertForFailedHandshake(uint8_t libraryAlert, unsigned verifyStatus)
{
    if (verifyStatus == 0 || verifyStatus == kNoVerificationRan) return libraryAlert;
    return alertForVerifyStatus(verifyStatus);
}

uint8_t alertForVerifyStatus(unsigned status)
{
    // certificate_expired covers "expired or not currently valid" (RFC 8446),
    // so a device whose clock is off is told so.
    if (status & (GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED)) return 45;
    if (status & GNUTLS_CERT_REVOKED) return 44;          // certificate_revoked
    if (status & GNUTLS_CERT_UNEXPECTED_OWNER) return 42; // bad_certificate (name mismatch)
    if (status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA)) return 48; // unknown_ca
    // certificate_unknown: any other rejection (bad signature, insecure
    // algorithm, ...), so bad_certificate keeps meaning a name mismatch.
    return 46;
}

} // namespace nalo::transport
