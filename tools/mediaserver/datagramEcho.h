// The media server's answer to DATAGRAM frames (with
// MediaServerOptions::echoDatagrams): each one goes straight back to the
// client that sent it, whole, as a datagram. One that starts with a channel
// name counts for that channel, the rest for DATAGRAM_LABEL.
#pragma once

#include "serverShared.h"

#include <msquic.h>

namespace nalo::tools {

class EchoConnection;

class DatagramEcho {
public:
    static const char* const DATAGRAM_LABEL;

    // DATAGRAM_RECEIVED on connection: counts it and sends it back.
    static void onReceived(ServerShared& shared, EchoConnection& connection, const QUIC_BUFFER& datagram);
    // DATAGRAM_SEND_STATE_CHANGED: an echo's copy is freed at its final state.
    static void onSendState(ServerShared& shared, EchoConnection& connection, void* clientContext,
                            QUIC_DATAGRAM_SEND_STATE state);
};

} // namespace nalo::tools
