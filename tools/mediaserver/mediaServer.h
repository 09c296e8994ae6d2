// A sample QUIC media server built on the msquic v2 API.
//
// It accepts clients in the three roles (player, kinect, cg), issues each a
// resumption ticket once the handshake is done (clients treat a connection as
// usable only after that), takes early data (0-RTT) from clients resuming on
// one, and echoes what the clients send, whether before or after the
// handshake completes:
//   - a stream that starts with one of the channel names "vid_", "imu_",
//     "colr", "dpth" or "occ_" is a channel stream; the 4-byte name is read
//     and not echoed, every byte after it is sent back on the same stream;
//   - any other stream (the client's per-send streams, which carry no name)
//     is echoed whole;
//   - each receive is echoed at once, so "imu_" samples come straight back;
//   - the client's end of a stream (FIN) is answered with FIN once the echo
//     is queued.
// With echoDatagrams it also takes DATAGRAM frames and sends each straight
// back whole (a channel sent as datagrams carries its name first in each).
// Per-channel byte counts are kept for the whole server (stats()) and logged
// per connection when verbose; an in-process observer may watch the payload
// arrive (MediaServerOptions::onPayload).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nalo::tools {

// Sees the payload of every stream as the server receives it (the channel
// name, or "per-send" for unnamed streams; never the announcement), so that
// a program hosting the server can time when data reaches it. Called on the
// transport's threads before that payload's echo is queued: one
// connection's calls come in stream order, one at a time; calls for
// different connections may overlap. It must return quickly and must not
// call into the server.
using PayloadObserver = std::function<void(uint64_t connectionId, const std::string& channel,
                                           const uint8_t* data, size_t length)>;

struct MediaServerOptions {
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 0; // 0: an ephemeral port, see MediaServer::port()
    // Both empty: a throwaway self-signed certificate is generated into a
    // private temporary directory that lives as long as the server.
    std::string certFile, keyFile;
    uint32_t idleTimeoutMs = 30000;
    // A file holding the 64-byte session ticket key (see ticketKeyFile.h);
    // empty: a random key per process, so tickets do not outlive it.
    std::string ticketKeyFile;
    // Take early data from resuming clients; false: resumption only (for
    // measuring what 0-RTT saves).
    bool zeroRtt = true;
    // Announce DATAGRAM support and echo every datagram; off: the server
    // takes none, as it always did.
    bool echoDatagrams = false;
    // The transport's loss-tolerant controller (BBR) and short network queue
    // for the echo, as the client's realtime mode; false: CUBIC.
    bool realtime = false;
    bool verbose = false;      // log connections, roles and byte counts to stderr
    PayloadObserver onPayload; // empty: none
};

struct ChannelStats {
    std::string channel; // the channel name, or "per-send" for unnamed streams
    uint64_t bytesIn = 0, bytesOut = 0;
};

class MediaServer {
public:
    explicit MediaServer(MediaServerOptions o = {});
    ~MediaServer(); // stops
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    // Opens the transport, loads the certificate and starts listening.
    // False (with a reason in *error) when any step fails; nothing is left open.
    bool start(std::string* error = nullptr);
    // The UDP port the server listens on; 0 before a successful start.
    uint16_t port() const;
    // The certificate clients must trust (point SSL_CERT_FILE at it).
    std::string caFile() const;
    // Stops listening, closes every connection and the transport. Idempotent.
    void stop();
    std::vector<ChannelStats> stats() const;
    // Connections accepted and not yet completely shut down.
    size_t connectionCount() const;
    // Handshakes that resumed a session on a ticket (CONNECTED with
    // SessionResumed) since the start.
    uint64_t resumedHandshakes() const;
    // Streams of those connections the server still holds state for.
    size_t streamCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace nalo::tools
