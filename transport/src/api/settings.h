// QUIC_SETTINGS as the transport uses them: msquic's defaults, overlaid by
// the global settings, then by a configuration's (only fields with IsSet).
#pragma once

#include <msquic.h>

#include <cstdint>

namespace nalo::transport {

struct ResolvedSettings {
    uint64_t handshakeIdleTimeoutMs;
    uint64_t idleTimeoutMs;
    uint32_t keepAliveIntervalMs;
    uint32_t disconnectTimeoutMs;
    uint32_t streamRecvWindow;
    uint32_t connFlowControlWindow;
    uint32_t initialRttMs;
    uint32_t maxAckDelayMs;
    uint16_t peerBidiStreamCount;
    uint16_t peerUnidiStreamCount;
    uint8_t serverResumptionLevel;
    bool datagramReceiveEnabled;
    uint16_t congestionControl;
    bool migrationEnabled;
    // QUIC_PARAM_CONFIGURATION_SHORT_QUEUE (not part of QUIC_SETTINGS).
    bool shortQueue;

    static ResolvedSettings defaults();
    // Applies the fields of s whose IsSet bit is on and that lie within size.
    void apply(const QUIC_SETTINGS& s, uint32_t size);
    // Writes every field back out with its IsSet bit (for GetParam).
    void exportTo(QUIC_SETTINGS& s) const;
};

// Returns INVALID_PARAMETER for values msquic rejects.
QUIC_STATUS validateSettings(const QUIC_SETTINGS& s, uint32_t size);

// Copies the app's settings (len bytes: older apps pass shorter structs) into
// out, zero-filled past them, and validates them; size gets the bytes used.
QUIC_STATUS readSettings(const void* buf, uint32_t len, QUIC_SETTINGS& out, uint32_t& size);

// The global settings (QUIC_PARAM_GLOBAL_SETTINGS), shared by every new
// configuration.
ResolvedSettings globalSettings();
void setGlobalSettings(const QUIC_SETTINGS& s, uint32_t size);

} // namespace nalo::transport
