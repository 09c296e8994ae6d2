// One client connection of the media server: learns the client's role, sends
// the resumption ticket once connected, and hands every stream the client
// starts to an EchoStream.
//
// Owner rule: the object deletes itself after the connection's last event
// (SHUTDOWN_COMPLETE), once it has closed the handle. Nothing else deletes it.
#pragma once

#include "serverShared.h"

#include "tools/common/quicHandle.h"

#include <msquic.h>

#include <cstdint>
#include <map>
#include <string>

namespace nalo::tools {

class EchoConnection {
public:
    EchoConnection(ServerShared& shared, HQUIC connection, std::string role, std::string peer);
    EchoConnection(const EchoConnection&) = delete;
    EchoConnection& operator=(const EchoConnection&) = delete;

    static QUIC_STATUS QUIC_API onConnectionEvent(HQUIC connection, void* context,
                                                  QUIC_CONNECTION_EVENT* event);

    HQUIC handle() const { return connection_.get(); }
    uint64_t id() const { return id_; }

    // Per-connection byte counts, called by this connection's streams (on the
    // connection's own worker, so without a lock).
    void noteChannel(const std::string& channel);
    void countIn(const std::string& channel, uint64_t bytes) { counts_[channel].in += bytes; }
    void countOut(const std::string& channel, uint64_t bytes) { counts_[channel].out += bytes; }

private:
    ~EchoConnection() = default;
    void handle(QUIC_CONNECTION_EVENT* event);
    void acceptStream(HQUIC stream);
    std::string label() const;

    struct Counts {
        uint64_t in = 0, out = 0;
    };

    ServerShared& shared_;
    QuicHandle connection_; // closed at the last event, unless the close is already under way
    const uint64_t id_;
    const std::string role_;
    const std::string peer_;
    std::map<std::string, Counts> counts_;
};

} // namespace nalo::tools
