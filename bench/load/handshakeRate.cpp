/*
 * Opens client connections to a loopback server strictly one after another and times each until it
 * is usable. The measuring thread starts a connection and sleeps on a condition variable, while
 * msquic's own threads report progress through a callback into a record on the measuring thread's
 * stack. That record has to outlive its connection, and the lock has to be free before the
 * connection is closed. Any failure sets the error text, which ends the loop but still runs the
 * common cleanup.
 */
#include "bench/load/handshakeRate.h"

#include "tools/common/quicHandle.h"

#include <msquic.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace nalo::bench {

namespace {

// A loopback handshake takes a millisecond or two; this bounds a failure.
constexpr std::chrono::seconds kHandshakeTimeout{10};

// One connection's progress, written by the callback and read by the waiting thread, both under
// mutex.
struct Attempt {
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false, resumed = false, done = false, failed = false;
    std::vector<uint8_t> ticket;
};

QUIC_STATUS QUIC_API onEvent(HQUIC, void* context, QUIC_CONNECTION_EVENT* event)
{
    auto* a = static_cast<Attempt*>(context);
    std::lock_guard<std::mutex> lock(a->mutex);
    switch (event->Type) {
    case QUIC_CONNECTION_EVENT_CONNECTED:
        a->connected = true;
        a->resumed = event->CONNECTED.SessionResumed != 0;
        break;
    case QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED:
        // The ticket bytes belong to msquic and are valid only during the callback, so they are
        // copied.
        a->ticket.assign(event->RESUMPTION_TICKET_RECEIVED.ResumptionTicket,
                         event->RESUMPTION_TICKET_RECEIVED.ResumptionTicket +
                             event->RESUMPTION_TICKET_RECEIVED.ResumptionTicketLength);
        break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT:
    // A refused or broken connection wakes the waiter at once instead of using up the whole
    // timeout.
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER: a->failed = true; break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE: a->done = true; break;
    default: break;
    }
    a->changed.notify_all();
    return QUIC_STATUS_SUCCESS;
}

} // namespace

HandshakeRate measureHandshakes(uint16_t port, size_t connections, bool resume)
{
    HandshakeRate out;
    const QUIC_API_TABLE* api = nullptr;
    if (QUIC_FAILED(MsQuicOpenVersion(QUIC_API_VERSION_2, reinterpret_cast<const void**>(&api)))) {
        out.error = "MsQuicOpenVersion failed";
        return out;
    }
    // Closed at the end, configuration first, before the API table is.
    nalo::tools::QuicHandle registration(api->RegistrationClose), configuration(api->ConfigurationClose);
    static const char kRole[] = "player";
    // The length leaves out the terminating zero, since ALPN names are counted bytes: 6 for this
    // one.
    QUIC_BUFFER alpn{sizeof kRole - 1, reinterpret_cast<uint8_t*>(const_cast<char*>(kRole))};
    QUIC_SETTINGS settings;
    std::memset(&settings, 0, sizeof settings);
    settings.PeerBidiStreamCount = 20000;
    // msquic ignores a setting whose IsSet bit is clear.
    settings.IsSet.PeerBidiStreamCount = 1;
    QUIC_CREDENTIAL_CONFIG credentials;
    std::memset(&credentials, 0, sizeof credentials);
    credentials.Type = QUIC_CREDENTIAL_TYPE_NONE;
    credentials.Flags = QUIC_CREDENTIAL_FLAG_CLIENT; // the server is checked against SSL_CERT_FILE
    // Each call needs the handle from the one before, and || stops at the first failure.
    if (QUIC_FAILED(api->RegistrationOpen(nullptr, registration.out())) ||
        QUIC_FAILED(api->ConfigurationOpen(registration.get(), &alpn, 1, &settings, sizeof settings, nullptr,
                                           configuration.out())) ||
        QUIC_FAILED(api->ConfigurationLoadCredential(configuration.get(), &credentials))) {
        out.error = "client setup failed";
    }
    std::vector<uint8_t> ticket;
    double seconds = 0; // start to usable, summed: the close's period is not the handshake's
    for (size_t i = 0; out.error.empty() && i < connections; ++i) {
        Attempt attempt;
        nalo::tools::QuicHandle connection(api->ConnectionClose); // closed before attempt goes
        if (QUIC_FAILED(api->ConnectionOpen(registration.get(), onEvent, &attempt, connection.out()))) {
            out.error = "ConnectionOpen failed";
            break;
        }
        // The ticket has to be set before the start to take part in the handshake. The first
        // connection has none yet, so a resuming run of 200 can resume at most 199.
        if (resume && !ticket.empty())
            api->SetParam(connection.get(), QUIC_PARAM_CONN_RESUMPTION_TICKET,
                          static_cast<uint32_t>(ticket.size()), ticket.data());
        const auto started = std::chrono::steady_clock::now();
        if (QUIC_FAILED(api->ConnectionStart(connection.get(), configuration.get(), QUIC_ADDRESS_FAMILY_INET,
                                             "127.0.0.1", port))) {
            out.error = "ConnectionStart failed";
        } else {
            std::unique_lock<std::mutex> lock(attempt.mutex);
            // Connected and ticket arrive as separate events, so both are required. The predicate
            // is checked under the lock, so an event that came before the wait is not missed.
            const bool usable = attempt.changed.wait_for(lock, kHandshakeTimeout, [&] {
                return (attempt.connected && !attempt.ticket.empty()) || attempt.failed || attempt.done;
            });
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            // The wait also ends on failure or shutdown, so its result alone does not mean the
            // connection is usable.
            if (!usable || !attempt.connected || attempt.ticket.empty()) {
                out.error = "connection " + std::to_string(i) + " did not become usable";
            } else {
                ++out.connections;
                if (attempt.resumed) ++out.resumed;
                if (ticket.empty()) ticket = attempt.ticket;
            }
        }
        // The lock went out of scope above. Closing waits for the last callback, which takes the
        // same mutex, so holding it here would deadlock.
        api->ConnectionShutdown(connection.get(), QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
        connection.reset(); // ConnectionClose waits for the shutdown to complete
    }
    // Reset by hand because the destructors would run only on return, after MsQuicClose has
    // released the API.
    configuration.reset();
    registration.reset();
    MsQuicClose(api);
    out.ok = out.error.empty();
    // 200 connections in 0.5 s summed give 400. With no time measured the rate is 0 instead of a
    // division by zero.
    out.perSecond = seconds > 0 ? static_cast<double>(out.connections) / seconds : 0;
    return out;
}

} // namespace nalo::bench
