/*
 * Issues and checks QUIC Retry tokens under one random key held in memory, leaving token format
 * and cryptography to ngtcp2's crypto helpers. writeRetry seals the client's address, a new
 * connection id and the original destination id into a token; verify opens the token the client
 * sends back and hands over the original id. Both use the same key, so tokens stop verifying once
 * their validator is destroyed.
 */
#include "api/addressValidator.h"

#include "udp/udpSocket.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace nalo::transport {

AddressValidator::AddressValidator()
{
    gnutls_rnd(GNUTLS_RND_KEY, key_.data(), key_.size());
}

AddressValidator::~AddressValidator()
{
    gnutls_memset(key_.data(), 0, key_.size());
}

size_t AddressValidator::writeRetry(uint8_t* out, size_t cap, uint32_t version, const ngtcp2_cid& clientScid,
                                    const ngtcp2_cid& originalDcid, const QUIC_ADDR& from, uint64_t now,
                                    size_t budget) const
{
    // The id the client must use next; its Initial comes back to us under it.
    ngtcp2_cid retryScid;
    retryScid.datalen = kScidLen;
    gnutls_rnd(GNUTLS_RND_NONCE, retryScid.data, retryScid.datalen);
    uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    const ngtcp2_ssize tokenLen =
        ngtcp2_crypto_generate_retry_token(token, key_.data(), key_.size(), version, &from.Ip,
                                           UdpSocket::addrLen(from), &retryScid, &originalDcid, now);
    if (tokenLen < 0) return 0;
    const ngtcp2_ssize n = ngtcp2_crypto_write_retry(out, cap, version, &clientScid, &retryScid,
                                                     &originalDcid, token, size_t(tokenLen));
    // The size is known only after writing, so out may already hold a packet when 0 is returned.
    if (n <= 0 || size_t(n) > budget) return 0;
    return size_t(n);
}

bool AddressValidator::verify(const ngtcp2_pkt_hd& hd, const QUIC_ADDR& from, uint64_t now,
                              ngtcp2_cid* originalDcid) const
{
    // The first byte sorts out other kinds of token before any decryption is tried.
    if (!isRetryToken(hd)) return false;
    return ngtcp2_crypto_verify_retry_token(originalDcid, hd.token.base, hd.token.len, key_.data(),
                                            key_.size(), hd.version, &from.Ip, UdpSocket::addrLen(from),
                                            &hd.dcid, kRetryTokenLifetimeNs, now) == 0;
}

bool AddressValidator::isRetryToken(const ngtcp2_pkt_hd& hd)
{
    // Length comes first: without a token there is no base[0] to read.
    return hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
}

} // namespace nalo::transport
