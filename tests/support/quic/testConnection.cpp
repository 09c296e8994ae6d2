// The connection wrapper of the QUIC harness (see quicHarness.h), and the
// settings builder.
#include "tests/support/quic/quicHarness.h"

#include <arpa/inet.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace nalo::testsupport {

// Drives one msquic connection from a test and turns its callbacks into log entries. Test threads
// open, start, move, send and close through thin calls on an atomic handle, while msquic's threads
// enter through the static callback, which forwards to onEvent. There each event is copied into a
// RecordedEvent, wrapper state such as streams, tickets and datagrams is updated under the mutex,
// and only then is the event logged, so a thread woken by the log finds that state in place. The
// file ends with chainable setters that fill QUIC_SETTINGS.
std::string addressText(const QUIC_ADDR& address)
{
    QUIC_ADDR_STR text{};
    // An address that cannot be formatted becomes a question mark, so the callback recording it
    // still completes.
    if (!QuicAddrToString(&address, &text)) return "?";
    const std::string port = std::to_string(QuicAddrGetPort(&address));
    if (address.Ip.sa_family == AF_INET6) return "[" + std::string(text.Address) + "]:" + port;
    return std::string(text.Address) + ":" + port;
}

QUIC_ADDR ipv4Address(const char* address, uint16_t port)
{
    QUIC_ADDR out{};
    out.Ipv4.sin_family = AF_INET;
    // The port is stored in network byte order: 4433 is 0x1151 and lies in memory as the bytes 11
    // 51.
    out.Ipv4.sin_port = htons(port);
    // inet_pton accepts only dotted numeric text and returns 0 for anything else, so a host name
    // such as "localhost" throws here.
    if (inet_pton(AF_INET, address, &out.Ipv4.sin_addr) != 1)
        throw std::invalid_argument(std::string("not an IPv4 address: ") + address);
    return out;
}

TestConnection::TestConnection(EventLog& log, ConnectionBehaviour behaviour)
    : log_(log), behaviour_(std::move(behaviour))
{}

// Closing comes first so that no new events arrive. The wait is still needed because close() does
// nothing when a callback has already swapped the handle out, and that callback may still be
// running on this object.
TestConnection::~TestConnection()
{
    close();
    inFlight_.waitIdle();
}

QUIC_STATUS TestConnection::open(HQUIC registration)
{
    HQUIC connection = nullptr;
    QUIC_STATUS status = api()->ConnectionOpen(registration, &TestConnection::callback, this, &connection);
    // On failure the handle stays null, which makes a later close() a no-op for the handle.
    if (QUIC_SUCCEEDED(status)) handle_.store(connection);
    registration_ = registration;
    return status;
}

void TestConnection::adoptServerConnection(HQUIC connection)
{
    // The handle is stored before the callback is installed, so an event that arrives at once
    // already sees it through handle().
    handle_.store(connection);
    api()->SetCallbackHandler(connection, reinterpret_cast<void*>(&TestConnection::callback), this);
}

QUIC_STATUS TestConnection::start(HQUIC configuration, const std::string& host, uint16_t port,
                                  QUIC_ADDRESS_FAMILY family)
{
    return api()->ConnectionStart(handle(), configuration, family, host.c_str(), port);
}

void TestConnection::shutdown(QUIC_CONNECTION_SHUTDOWN_FLAGS flags, QUIC_UINT62 errorCode)
{
    api()->ConnectionShutdown(handle(), flags, errorCode);
}

void TestConnection::close()
{
    // Works on a snapshot, so mutex_ is not held during the closes and a callback that needs it
    // can still finish.
    std::vector<TestStream*> all = streams();
    for (TestStream* stream : all) stream->close();
    closeHandleOnly();
}

void TestConnection::closeHandleOnly()
{
    // The exchange picks a single closer: if a test thread and the SHUTDOWN_COMPLETE callback both
    // get here, one receives the handle and the other null. From then on handle() returns null.
    HQUIC connection = handle_.exchange(nullptr);
    if (connection != nullptr) api()->ConnectionClose(connection);
}

TestStream* TestConnection::addStream(StreamBehaviour behaviour, bool peer)
{
    auto stream = std::make_unique<TestStream>(*this, std::move(behaviour));
    // The raw pointer stays valid when streams_ grows, because the vector moves the unique_ptrs
    // and not the streams they own.
    TestStream* raw = stream.get();
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.push_back(std::move(stream));
    if (peer) peerStreams_.push_back(raw);
    return raw;
}

TestStream* TestConnection::openStream()
{
    return openStream(StreamBehaviour());
}

TestStream* TestConnection::openStream(StreamBehaviour behaviour, QUIC_STREAM_OPEN_FLAGS flags)
{
    // The wrapper is registered before it is opened. If the open fails, require throws and the
    // unopened wrapper stays in streams_ until the connection is destroyed.
    TestStream* stream = addStream(std::move(behaviour), false);
    require(stream->open(flags), "StreamOpen");
    return stream;
}

std::vector<TestStream*> TestConnection::streams() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<TestStream*> out;
    for (const auto& stream : streams_) out.push_back(stream.get());
    return out;
}

TestStream* TestConnection::waitPeerStream(size_t index, std::chrono::milliseconds timeout)
{
    // The index is zero-based, so index 2 waits for three PEER_STREAM_STARTED events. onEvent adds
    // the stream to peerStreams_ before recording its event, so once the count is reached the
    // entry is there.
    if (!log_.waitForCount(this, QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED, index + 1, timeout))
        return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    return index < peerStreams_.size() ? peerStreams_[index] : nullptr;
}

std::string TestConnection::lastTicket() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastTicket_;
}

QUIC_STATUS TestConnection::setLocalAddress(const QUIC_ADDR& address)
{
    return api()->SetParam(handle(), QUIC_PARAM_CONN_LOCAL_ADDRESS, sizeof address, &address);
}

QUIC_ADDR TestConnection::localAddress() const
{
    QUIC_ADDR out{};
    uint32_t length = sizeof out;
    require(api()->GetParam(handle(), QUIC_PARAM_CONN_LOCAL_ADDRESS, &length, &out),
            "GetParam(LOCAL_ADDRESS)");
    return out;
}

QUIC_STATUS TestConnection::moveTo(const QUIC_ADDR& address, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    QUIC_STATUS status;
    // The address is tried at least once, even with a zero timeout. Any status other than
    // INVALID_STATE ends the loop at once, and on timeout the caller gets INVALID_STATE back.
    while ((status = setLocalAddress(address)) == QUIC_STATUS_INVALID_STATE &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return status;
}

QUIC_STATUS TestConnection::sendDatagram(const std::string& bytes, uintptr_t tag, QUIC_SEND_FLAGS flags)
{
    QUIC_BUFFER buffer{};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The bytes are stored before the send because the final state event may arrive on another
        // thread before DatagramSend returns. A map entry does not move when other tags are
        // inserted, so the data pointer outlives the lock. A tag must not be reused while its
        // datagram is in flight, as the assignment would overwrite those bytes.
        std::string& kept = datagramsInFlight_[tag] = bytes;
        buffer.Length = static_cast<uint32_t>(kept.size());
        buffer.Buffer = reinterpret_cast<uint8_t*>(kept.data());
    }
    const QUIC_STATUS status = api()->DatagramSend(handle(), &buffer, 1, flags, reinterpret_cast<void*>(tag));
    // A refused send is not in flight, so its copy is dropped here instead of by a final state
    // event.
    if (QUIC_FAILED(status)) {
        std::lock_guard<std::mutex> lock(mutex_);
        datagramsInFlight_.erase(tag);
    }
    return status;
}

std::vector<std::string> TestConnection::datagramsReceived() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return datagramsReceived_;
}

QUIC_STATUS QUIC_API TestConnection::callback(HQUIC, void* context, QUIC_CONNECTION_EVENT* event)
{
    return static_cast<TestConnection*>(context)->onEvent(event);
}

QUIC_STATUS TestConnection::onEvent(QUIC_CONNECTION_EVENT* event)
{
    // Covers the whole callback, including the hook and the closing of the handle at the end, so
    // waitIdle returns only after those have finished too.
    CallbacksInFlight::Scope running(inFlight_);
    RecordedEvent r;
    r.owner = this;
    r.source = Source::Connection;
    r.type = static_cast<uint32_t>(event->Type);
    switch (event->Type) {
    case QUIC_CONNECTION_EVENT_CONNECTED:
        r.sessionResumed = event->CONNECTED.SessionResumed != 0;
        r.bytes.assign(reinterpret_cast<const char*>(event->CONNECTED.NegotiatedAlpn),
                       event->CONNECTED.NegotiatedAlpnLength);
        break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT:
        r.status = event->SHUTDOWN_INITIATED_BY_TRANSPORT.Status;
        r.errorCode = event->SHUTDOWN_INITIATED_BY_TRANSPORT.ErrorCode;
        break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER:
        r.errorCode = event->SHUTDOWN_INITIATED_BY_PEER.ErrorCode;
        break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
        r.handshakeCompleted = event->SHUTDOWN_COMPLETE.HandshakeCompleted != 0;
        r.appCloseInProgress = event->SHUTDOWN_COMPLETE.AppCloseInProgress != 0;
        break;
    case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED: {
        // Each peer stream gets its own copy of the configured behaviour. Its handler must be
        // installed before this callback returns, since the stream's own events follow.
        TestStream* stream = addStream(behaviour_.peerStreams, true);
        stream->adoptPeerStream(event->PEER_STREAM_STARTED.Stream);
        r.clientContext = stream;
        r.flags = event->PEER_STREAM_STARTED.Flags;
        break;
    }
    case QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED:
        r.bytes = addressText(*event->LOCAL_ADDRESS_CHANGED.Address);
        break;
    case QUIC_CONNECTION_EVENT_PEER_ADDRESS_CHANGED:
        r.bytes = addressText(*event->PEER_ADDRESS_CHANGED.Address);
        break;
    case QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED:
        r.datagramSendEnabled = event->DATAGRAM_STATE_CHANGED.SendEnabled != 0;
        r.datagramMaxSendLength = event->DATAGRAM_STATE_CHANGED.MaxSendLength;
        break;
    case QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED: {
        const QUIC_BUFFER* buffer = event->DATAGRAM_RECEIVED.Buffer;
        r.bytes.assign(reinterpret_cast<const char*>(buffer->Buffer), buffer->Length);
        r.flags = event->DATAGRAM_RECEIVED.Flags;
        // The lock ends with this case block, before the event is logged and the hook runs. A hook
        // may therefore call datagramsReceived() without deadlocking on the non-recursive mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        datagramsReceived_.push_back(r.bytes);
        break;
    }
    case QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED: {
        r.clientContext = event->DATAGRAM_SEND_STATE_CHANGED.ClientContext;
        r.datagramSendState = event->DATAGRAM_SEND_STATE_CHANGED.State;
        // A datagram can report several states, for example sent, then suspected lost, then
        // acknowledged. Only a final one releases the bytes, because msquic may still refer to the
        // send until then.
        if (QUIC_DATAGRAM_SEND_STATE_IS_FINAL(r.datagramSendState)) {
            std::lock_guard<std::mutex> lock(mutex_);
            datagramsInFlight_.erase(reinterpret_cast<uintptr_t>(r.clientContext));
        }
        break;
    }
    case QUIC_CONNECTION_EVENT_RESUMED:
        r.bytes.assign(reinterpret_cast<const char*>(event->RESUMED.ResumptionState),
                       event->RESUMED.ResumptionStateLength);
        break;
    case QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED: {
        r.bytes.assign(reinterpret_cast<const char*>(event->RESUMPTION_TICKET_RECEIVED.ResumptionTicket),
                       event->RESUMPTION_TICKET_RECEIVED.ResumptionTicketLength);
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored before the event is logged, so a test that waits for the ticket event can read
        // lastTicket() straight away.
        lastTicket_ = r.bytes;
        break;
    }
    default: break;
    }
    const bool isShutdownComplete = event->Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
    // Set when the application has already called ConnectionClose and this event is delivered as
    // part of that close.
    const bool appClosing = isShutdownComplete && event->SHUTDOWN_COMPLETE.AppCloseInProgress;
    log_.record(std::move(r));

    // Runs after CONNECTED is logged, so seeing that entry does not prove the ticket was handed
    // over; waitCallbacksIdle() covers the gap.
    if (event->Type == QUIC_CONNECTION_EVENT_CONNECTED && behaviour_.sendTicket) {
        const std::string& state = behaviour_.ticketState;
        api()->ConnectionSendResumptionTicket(handle(), QUIC_SEND_RESUMPTION_FLAG_FINAL,
                                              static_cast<uint16_t>(state.size()),
                                              reinterpret_cast<const uint8_t*>(state.data()));
    }
    QUIC_STATUS result = QUIC_STATUS_SUCCESS;
    // The hook's status becomes the callback's answer to msquic, and without a hook the answer is
    // success.
    if (behaviour_.hook) result = behaviour_.hook(*this, event);
    // Comes after the hook so that the hook can still use the handle, and is skipped when a close
    // is already under way.
    if (isShutdownComplete && behaviour_.closeOnShutdownComplete && !appClosing) closeHandleOnly();
    return result;
}

// ------------------------------------------------------------------ Settings

Settings& Settings::datagramReceiveEnabled(bool enabled)
{
    // The IsSet bit makes msquic apply the field; without it the value is ignored. Passing false
    // is thus an explicit "off", different from not calling the setter.
    value.IsSet.DatagramReceiveEnabled = 1;
    value.DatagramReceiveEnabled = enabled ? 1 : 0;
    return *this;
}
Settings& Settings::migrationEnabled(bool enabled)
{
    value.IsSet.MigrationEnabled = 1;
    value.MigrationEnabled = enabled ? 1 : 0;
    return *this;
}
Settings& Settings::idleTimeoutMs(uint64_t ms)
{
    value.IsSet.IdleTimeoutMs = 1;
    value.IdleTimeoutMs = ms;
    return *this;
}
Settings& Settings::handshakeIdleTimeoutMs(uint64_t ms)
{
    value.IsSet.HandshakeIdleTimeoutMs = 1;
    value.HandshakeIdleTimeoutMs = ms;
    return *this;
}
Settings& Settings::peerBidiStreamCount(uint16_t n)
{
    // Limits how many bidirectional streams the peer may have open at once, so it belongs in the
    // settings of the side that accepts them.
    value.IsSet.PeerBidiStreamCount = 1;
    value.PeerBidiStreamCount = n;
    return *this;
}
Settings& Settings::peerUnidiStreamCount(uint16_t n)
{
    value.IsSet.PeerUnidiStreamCount = 1;
    value.PeerUnidiStreamCount = n;
    return *this;
}
Settings& Settings::serverResumptionLevel(QUIC_SERVER_RESUMPTION_LEVEL level)
{
    value.IsSet.ServerResumptionLevel = 1;
    value.ServerResumptionLevel = level;
    return *this;
}
Settings& Settings::keepAliveIntervalMs(uint32_t ms)
{
    value.IsSet.KeepAliveIntervalMs = 1;
    value.KeepAliveIntervalMs = ms;
    return *this;
}

Settings& Settings::disconnectTimeoutMs(uint32_t ms)
{
    value.IsSet.DisconnectTimeoutMs = 1;
    value.DisconnectTimeoutMs = ms;
    return *this;
}

} // namespace nalo::testsupport
