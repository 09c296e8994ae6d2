/*
 * Serves one client connection until its last event. The transport calls onConnectionEvent with
 * the object as context, and handle() sorts the events: CONNECTED sends the resumption ticket, a
 * new stream gets its own EchoStream, datagram events go to DatagramEcho, and closing events are
 * logged. Streams and datagrams report back through noteChannel, countIn and countOut, which fill
 * counts_ for the summary line at the end. On SHUTDOWN_COMPLETE the object leaves the shared
 * register, gives up its handle and is deleted, in that order.
 */
#include "echoConnection.h"

#include "datagramEcho.h"
#include "echoStream.h"

#include <new>
#include <sstream>

namespace nalo::tools {

// Takes over the handle: connection_ closes it through ConnectionClose unless handle() releases it
// first.
EchoConnection::EchoConnection(ServerShared& shared, HQUIC connection, std::string role, std::string peer)
    : shared_(shared), connection_(shared.api->ConnectionClose, connection), id_(shared.nextConnectionId++),
      role_(std::move(role)), peer_(std::move(peer))
{}

std::string EchoConnection::label() const
{
    return "connection " + std::to_string(id_) + " (" + role_ + ", " + peer_ + ")";
}

QUIC_STATUS QUIC_API EchoConnection::onConnectionEvent(HQUIC, void* context, QUIC_CONNECTION_EVENT* event)
{
    auto* self = static_cast<EchoConnection*>(context);
    self->handle(event);
    // handle() has already emptied connection_ by now, so the destructor does not close the handle
    // a second time.
    if (event->Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE) delete self; // last event of the handle
    return QUIC_STATUS_SUCCESS;
}

void EchoConnection::handle(QUIC_CONNECTION_EVENT* event)
{
    switch (event->Type) {
    case QUIC_CONNECTION_EVENT_CONNECTED: {
        if (event->CONNECTED.SessionResumed) {
            shared_.resumedHandshakes.fetch_add(1);
            shared_.log.line(label() + ": connected, session resumed");
        } else {
            shared_.log.line(label() + ": connected");
        }
        // Clients count a connection as usable only once they hold a ticket.
        const QUIC_STATUS status = shared_.api->ConnectionSendResumptionTicket(
            connection_.get(), QUIC_SEND_RESUMPTION_FLAG_NONE, 0, nullptr);
        // A failed ticket is only logged; the connection itself goes on being served.
        if (QUIC_FAILED(status))
            shared_.log.line(label() + ": sending the resumption ticket failed, status " +
                             std::to_string(status));
        break;
    }
    case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED: acceptStream(event->PEER_STREAM_STARTED.Stream); break;
    case QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED:
        DatagramEcho::onReceived(shared_, *this, *event->DATAGRAM_RECEIVED.Buffer);
        break;
    case QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED:
        DatagramEcho::onSendState(shared_, *this, event->DATAGRAM_SEND_STATE_CHANGED.ClientContext,
                                  event->DATAGRAM_SEND_STATE_CHANGED.State);
        break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT:
        shared_.log.line(label() + ": closed by the transport, status " +
                         std::to_string(event->SHUTDOWN_INITIATED_BY_TRANSPORT.Status));
        break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER:
        shared_.log.line(label() + ": closed by the client");
        break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE: {
        if (shared_.log.enabled()) {
            std::ostringstream summary;
            summary << label() << ": done";
            // The map keeps its keys sorted, so the channels appear in name order, whatever order
            // they were opened in.
            for (const auto& entry : counts_)
                summary << "; " << entry.first << " in " << entry.second.in << " B, out " << entry.second.out
                        << " B";
            shared_.log.line(summary.str());
        }
        // Leave the register before the handle goes, so the server's stop
        // never reaches a closed handle.
        shared_.connections.remove(this);
        // With a ConnectionClose already running, reset() would close the same handle twice.
        if (event->SHUTDOWN_COMPLETE.AppCloseInProgress)
            connection_.release(); // the close in progress is the last word on the handle
        else
            connection_.reset();
        break;
    }
    default: break;
    }
}

void EchoConnection::acceptStream(HQUIC stream)
{
    auto* echo = new (std::nothrow) EchoStream(shared_, *this, stream);
    if (echo == nullptr) {
        // Without a handler object the stream cannot be served; close it now.
        QuicHandle unserved(shared_.api->StreamClose, stream);
        // Leaving this block destroys unserved, and that is what calls StreamClose.
        return;
    }
    // Must be in place before this event returns: events may follow at once.
    shared_.api->SetCallbackHandler(stream, reinterpret_cast<void*>(&EchoStream::onStreamEvent), echo);
}

void EchoConnection::noteChannel(const std::string& channel)
{
    // Indexing alone creates a zero entry, so the closing summary lists the channel as in 0 B, out
    // 0 B even if no payload follows.
    counts_[channel];
    shared_.log.line(label() + ": channel " + channel + " opened");
}

} // namespace nalo::tools
