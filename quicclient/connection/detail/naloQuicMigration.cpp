// NaloQuicConnection, migration half: moving the connection to another local
// address or port while it stays up (the transport validates the new path
// and keeps every stream), and what the connection reports about it.

#include "quicclient/connection/naloQuicConnection.h"

#include <arpa/inet.h>

#include <cstring>

#include "quicclient/connection/detail/connectionHandle.h"
#include "quicclient/connection/detail/logText.h"

namespace quicclient::client {

namespace {

// "address" or "address:port" ("[v6]:port" for IPv6). Port 0 or none: a
// fresh ephemeral port.
bool parseLocalAddress(const std::string& text, QUIC_ADDR& out)
{
    // With no port found below, the whole text stays the host and port 0 stands. "::1" takes this
    // way: it has two colons and no bracket, so none of them is read as a port separator.
    std::string host = text;
    uint16_t port = 0;
    const size_t colon = text.rfind(':');
    const bool bracketed = !text.empty() && text.front() == '[';
    // One colon, or a bracketed IPv6 address, means a port follows.
    if (colon != std::string::npos && (bracketed || text.find(':') == colon)) {
        const std::string portText = text.substr(colon + 1);
        // At most five digits get through, so std::stoul below can neither throw nor overflow.
        if (portText.empty() || portText.size() > 5 ||
            portText.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const unsigned long value = std::stoul(portText);
        // Five digits still reach 99999; without this check 65536 would wrap to port 0 in the
        // cast.
        if (value > 65535) return false;
        port = static_cast<uint16_t>(value);
        host = text.substr(0, colon);
    }
    // "[fe80::1]:4433" arrives here as "[fe80::1]" with port 4433 and leaves as "fe80::1", the
    // form inet_pton accepts.
    if (bracketed) {
        if (host.size() < 2 || host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
    }
    std::memset(&out, 0, sizeof out);
    // inet_pton takes numeric addresses only, so a host name fails both attempts and is refused
    // without a lookup.
    if (inet_pton(AF_INET, host.c_str(), &out.Ipv4.sin_addr) == 1) {
        out.Ipv4.sin_family = AF_INET;
        out.Ipv4.sin_port = htons(port);
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &out.Ipv6.sin6_addr) == 1) {
        out.Ipv6.sin6_family = AF_INET6;
        out.Ipv6.sin6_port = htons(port);
        return true;
    }
    return false;
}

} // namespace

// Writes the form parseLocalAddress reads, with IPv6 in brackets so that the port's colon stands
// apart from the address's own. The "?" remains if inet_ntop fails.
std::string NaloQuicConnection::addressText(const QUIC_ADDR& address)
{
    char text[INET6_ADDRSTRLEN] = "?";
    const bool v6 = address.Ip.sa_family == AF_INET6;
    inet_ntop(v6 ? AF_INET6 : AF_INET,
              v6 ? static_cast<const void*>(&address.Ipv6.sin6_addr) : &address.Ipv4.sin_addr, text,
              sizeof text);
    const std::string port = std::to_string(ntohs(v6 ? address.Ipv6.sin6_port : address.Ipv4.sin_port));
    return v6 ? "[" + std::string(text) + "]:" + port : std::string(text) + ":" + port;
}

bool NaloQuicConnection::rebind(const std::string& localAddress)
{
    QUIC_ADDR address{};
    if (!parseLocalAddress(localAddress, address)) {
        internalLog("rebind refused: not a local address: \"" + localAddress + "\"");
        return false;
    }
    return moveToLocal(address, localAddress);
}

// Reads the address in use, clears its port and passes it to moveToLocal, which makes its own,
// stricter check of the connection's state.
bool NaloQuicConnection::migrate()
{
    QUIC_ADDR address{};
    if (!currentLocal(address)) {
        internalLog("migrate refused: not connected");
        return false;
    }
    // The same address on a port the system picks.
    if (address.Ip.sa_family == AF_INET6) {
        address.Ipv6.sin6_port = 0;
    } else {
        address.Ipv4.sin_port = 0;
    }
    return moveToLocal(address, "a new port");
}

// Empty when there is no open connection or the transport cannot tell the address.
std::string NaloQuicConnection::localAddress()
{
    QUIC_ADDR address{};
    return currentLocal(address) ? addressText(address) : std::string();
}

bool NaloQuicConnection::currentLocal(QUIC_ADDR& address)
{
    // The shared handle is held until GetParam returns, so it cannot close during the call.
    const std::shared_ptr<detail::ConnectionHandle> handle = handleForCall();
    if (!handle || !connectionOpened_.load()) {
        return false;
    }
    uint32_t length = sizeof address;
    return QUIC_SUCCEEDED(msQuic_->GetParam(handle->get(), QUIC_PARAM_CONN_LOCAL_ADDRESS, &length, &address));
}

// Shared end of rebind() and migrate(); what only names the target in the log. An opened handle is
// not enough here: while the state is still Connecting, currentLocal() can succeed and the move is
// refused.
bool NaloQuicConnection::moveToLocal(const QUIC_ADDR& address, const std::string& what)
{
    const std::shared_ptr<detail::ConnectionHandle> handle = handleForCall();
    if (!handle || connectionState() != ConnectionState::Connected) {
        internalLog("rebind to " + what + " refused: not connected");
        return false;
    }
    const QUIC_STATUS status =
        msQuic_->SetParam(handle->get(), QUIC_PARAM_CONN_LOCAL_ADDRESS, sizeof address, &address);
    if (QUIC_FAILED(status)) {
        // A cancelled status is put down to the socket hook only when one is set; otherwise the
        // transport's own text is logged.
        internalLog("rebind to " + what + " refused: " +
                    (status == QUIC_STATUS_USER_CANCELED && socketHook_
                         ? std::string("the socket hook refused the socket")
                         : helper->QuicStatusToString(status)));
        return false;
    }
    // Locked only now because connectionState() above takes the same non-recursive mutex. The
    // count covers moves the transport accepted, not refused ones.
    std::lock_guard<std::mutex> lock(mutex_);
    ++migrations_;
    return true;
}

uint32_t NaloQuicConnection::migrationCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return migrations_;
}

} // namespace quicclient::client
