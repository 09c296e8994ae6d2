// Fuzzes what the server reads out of TLS handshake messages before GnuTLS
// has judged them: the client's ALPN list and its first pre-shared-key
// identity from a ClientHello, the ticket from a NewSessionTicket, the
// media server's reading of the role (the last ALPN entry), and the round
// trip a resumption takes: the ticket we issue is remembered with its app
// data, and the identity a later ClientHello offers finds that app data again.
// The same bytes are also read as the resumption ticket a client app hands
// back (TLS session data plus the server's transport parameters): a ticket
// we accept must be exactly one we would have written, within our caps.
//
// Every extracted field must lie inside the input, and nothing may crash or
// read past the end for any input.

#include "api/listener.h"
#include "api/registration.h"
#include "common/limits.h"
#include "roleAlpn.h"
#include "tls/resumptionBlob.h"
#include "tls/ticketParse.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "clientHelloFuzz: %s\n", what);
        std::abort();
    }
}

// True when `part` is a byte range of the input (what a parser returns must
// be copied out of the message, never invented or read from beyond it).
bool insideInput(const std::string& part, const uint8_t* data, size_t size)
{
    if (part.size() > size) return false;
    const std::string whole(reinterpret_cast<const char*>(data), size);
    return whole.find(part) != std::string::npos;
}

// A NewSessionTicket message as GnuTLS writes it: lifetime, age add, nonce,
// ticket, no extensions; behind the 4-byte handshake header.
std::vector<uint8_t> newSessionTicket(const std::string& ticket)
{
    std::vector<uint8_t> body = {0, 0, 0x1c, 0x20, 1, 2, 3, 4, 1, 0};
    body.push_back(uint8_t(ticket.size() >> 8));
    body.push_back(uint8_t(ticket.size()));
    body.insert(body.end(), ticket.begin(), ticket.end());
    body.push_back(0);
    body.push_back(0);
    std::vector<uint8_t> msg = {4, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8),
                                uint8_t(body.size())};
    msg.insert(msg.end(), body.begin(), body.end());
    return msg;
}

nalo::transport::Listener* ticketStore = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The listener is only used as the server's ticket store; it is never started.
    static nalo::transport::Registration registration;
    ticketStore = new nalo::transport::Listener(&registration, nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace nalo::transport;
    std::string alpnList;
    if (alpnListFromClientHello(data, size, alpnList)) {
        check(insideInput(alpnList, data, size), "ALPN list not from the input");
        const auto role =
            nalo::tools::lastAlpnEntry(reinterpret_cast<const uint8_t*>(alpnList.data()), alpnList.size());
        if (role) {
            check(!role->empty() && role->size() < 256, "role length");
            check(alpnList.size() >= role->size() + 1, "role longer than its list");
            check(alpnList.compare(alpnList.size() - role->size(), role->size(), *role) == 0,
                  "role is not the list's last entry");
        }
    }

    std::string identity;
    if (pskIdentityFromClientHello(data, size, identity)) {
        check(!identity.empty() && insideInput(identity, data, size), "PSK identity not from the input");
        // The round trip of a resumption: issue, remember, find.
        const std::vector<uint8_t> nst = newSessionTicket(identity);
        std::string ticket;
        check(ticketFromNewSessionTicket(nst.data(), nst.size(), ticket), "our own ticket message refused");
        check(ticket == identity, "ticket round trip");
        // App data derived from the ticket, so a ticket seen in an earlier
        // input (kept with its first app data) still matches.
        const std::vector<uint8_t> appData(ticket.begin(),
                                           ticket.begin() + std::min(ticket.size(), kMaxResumptionAppData));
        ticketStore->rememberTicket(ticket, appData);
        std::vector<uint8_t> found;
        check(ticketStore->findTicket(identity, found), "ticket not found");
        check(found == appData, "app data changed");
    }

    std::string ticket;
    if (ticketFromNewSessionTicket(data, size, ticket))
        check(!ticket.empty() && insideInput(ticket, data, size), "ticket not from the input");

    ResumptionBlob blob;
    if (decodeResumptionBlob(data, size, blob)) {
        check(!blob.tlsSession.empty() && blob.tlsSession.size() <= kMaxTicketSessionBytes, "session size");
        check(blob.transportParams.size() <= kMaxTicketParamsBytes, "parameters size");
        check(encodeResumptionBlob(blob) == std::vector<uint8_t>(data, data + size), "ticket round trip");
        ngtcp2_transport_params params{};
        check(blob.transportParams.empty() || decodeServerParams(blob.transportParams, params),
              "accepted parameters do not decode");
    }
    return 0;
}
