// NaloQuicClient: what an app sees and sets beside the channel calls: the
// readiness wait, link and channel statistics, trust and timeouts before
// initialize(), qlog and the socket hook before connect(), the print sink.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "quicclient/client/NaloQuicClient.h"
#include "quicclient/utils/printSink.h"

namespace quicclient::client {

namespace {

// QUIC_SETTINGS IsSet bits (msquic's v2 positions) of the timeouts set here.
constexpr uint64_t kHandshakeIdleTimeoutIsSet = uint64_t{1} << 1;
// Bit 2, value 4: applyTimeouts() ORs it in beside the value it announces.
constexpr uint64_t kIdleTimeoutIsSet = uint64_t{1} << 2;
constexpr uint64_t kKeepAliveIntervalIsSet = uint64_t{1} << 16;

// A PEM certificate starts with this line; a file without one would load no
// trust at all, which the transport reports only as a TLS error.
constexpr const char* kPemCertificateBegin = "-----BEGIN CERTIFICATE-----";

} // namespace

bool NaloQuicClient::waitConnected(uint32_t timeoutMs)
{
    return health_->waitUsable(std::chrono::milliseconds(timeoutMs));
}

// The local shared_ptr keeps the connection alive while it is read, even if the client moves to
// another one meanwhile. With no connection the result is a value-initialized LinkStats.
LinkStats NaloQuicClient::linkStats()
{
    std::shared_ptr<NaloQuicConnection> connection = current();
    return connection ? connection->linkStats() : LinkStats{};
}

// Merges two sources: the backlog fills the record, then the expiry counts overwrite its two
// expired fields. They are read one after the other, so the result is not a single atomic
// snapshot.
ChannelStats NaloQuicClient::channelStats(const char* _channelName)
{
    const std::string channel = _channelName != nullptr ? _channelName : "";
    ChannelStats out = backlog_->stats(channel);
    const ExpiredFrameCounts expired = frameExpiry_.counts(channel);
    out.framesExpired = expired.framesExpired;
    out.bytesExpired = expired.bytesExpired;
    return out;
}

// Stores the path only; the file is opened in checkTrustedCaFile(). Null is stored as an empty
// path.
NaloQuicClient* NaloQuicClient::setTrustedCaFile(const char* _pemPath)
{
    if (initialized) {
        internalLog("setTrustedCaFile ignored: call it before initialize()");
        return this;
    }
    trustedCaFile_ = _pemPath != nullptr ? _pemPath : "";
    return this;
}

// Zero is stored like any other value and differs from never calling this, since applyTimeouts()
// tests whether a value is present, not whether it is nonzero.
NaloQuicClient* NaloQuicClient::setHandshakeTimeout(uint32_t _ms)
{
    if (initialized) {
        internalLog("setHandshakeTimeout ignored: call it before initialize()");
        return this;
    }
    handshakeTimeoutMs_ = _ms;
    return this;
}

NaloQuicClient* NaloQuicClient::setIdleTimeout(uint32_t _ms)
{
    if (initialized) {
        internalLog("setIdleTimeout ignored: call it before initialize()");
        return this;
    }
    idleTimeoutMs_ = _ms;
    return this;
}

NaloQuicClient* NaloQuicClient::setKeepAlive(uint32_t _ms)
{
    if (initialized) {
        internalLog("setKeepAlive ignored: call it before initialize()");
        return this;
    }
    keepAliveMs_ = _ms;
    return this;
}

// Copies only the timeouts the app has set, each with its IsSet bit, and leaves the other fields
// and bits of Settings as they were. With all three set, the bits added are 2 + 4 + 65536 = 65542.
void NaloQuicClient::applyTimeouts()
{
    if (handshakeTimeoutMs_) {
        Settings.HandshakeIdleTimeoutMs = *handshakeTimeoutMs_;
        Settings.IsSetFlags |= kHandshakeIdleTimeoutIsSet;
    }
    if (idleTimeoutMs_) {
        Settings.IdleTimeoutMs = *idleTimeoutMs_;
        Settings.IsSetFlags |= kIdleTimeoutIsSet;
    }
    if (keepAliveMs_) {
        Settings.KeepAliveIntervalMs = *keepAliveMs_;
        Settings.IsSetFlags |= kKeepAliveIntervalIsSet;
    }
}

bool NaloQuicClient::checkTrustedCaFile()
{
    std::ifstream in(trustedCaFile_, std::ios::binary);
    if (!in) {
        internalLog("trusted CA file " + trustedCaFile_ + ": cannot be read (" + std::strerror(errno) + ")");
        return false;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A text search only: the begin line may stand anywhere in the file, and the certificate after
    // it is not parsed here.
    if (text.find(kPemCertificateBegin) == std::string::npos) {
        internalLog("trusted CA file " + trustedCaFile_ + ": holds no PEM certificate");
        return false;
    }
    return true;
}

NaloQuicClient* NaloQuicClient::setQlogDirectory(const char* _dir)
{
    std::lock_guard<std::mutex> lock(extrasMutex_);
    qlogDirectory_ = _dir != nullptr ? _dir : "";
    return this;
}

NaloQuicClient* NaloQuicClient::setSocketHook(std::function<bool(int fd, int family)> _hook)
{
    std::lock_guard<std::mutex> lock(extrasMutex_);
    // An empty function becomes a null pointer, which clears the hook. A holder of the earlier
    // shared_ptr keeps that hook alive after it is replaced.
    socketHook_ = _hook ? std::make_shared<const NaloQuicConnection::SocketHook>(std::move(_hook)) : nullptr;
    return this;
}

// Hands over the hook and directory as they stand now; later setter calls do not reach this
// connection through here. extrasMutex_ is held across both calls and is not recursive, so nothing
// they run may call those setters.
void NaloQuicClient::prepareConnection(NaloQuicConnection& connection)
{
    std::lock_guard<std::mutex> lock(extrasMutex_);
    connection.setSocketHook(socketHook_);
    connection.setQlogDirectory(qlogDirectory_);
}

// Passes the sink to a free function that takes no client, so it is not a setting of this one
// object.
void NaloQuicClient::setPrintSink(std::function<void(const char*)> _sink)
{
    quic::quicutils::setPrintSink(std::move(_sink));
}

} // namespace quicclient::client
