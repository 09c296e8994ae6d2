/*
 * Turns the app's QUIC_SETTINGS into plain resolved values and back. Raw bytes enter through
 * readSettings(), which copies and validates them and reports how many bytes count; apply() then
 * overlays the chosen fields on an existing set of values. That size has to travel with the
 * struct, because an IsSet bit alone does not prove that the caller's struct reached the field.
 * One process-wide set, guarded by a mutex, starts from the defaults and is handed out by copy.
 */
#include "api/settings.h"

#include "common/limits.h"

#include <cstddef>
#include <cstring>
#include <mutex>

namespace nalo::transport {

// Apps pass this struct as raw bytes, so a shifted field would be misread silently; a layout
// change stops the build instead.
static_assert(sizeof(QUIC_SETTINGS) == 144, "QUIC_SETTINGS layout must match msquic v2");
static_assert(offsetof(QUIC_SETTINGS, PeerBidiStreamCount) == 94, "msquic v2 layout");

namespace {
// Settings are read only up to the size the caller passed: older apps hand
// in shorter structs.
template <class F>
bool within(uint32_t size, F QUIC_SETTINGS::*field)
{
    const QUIC_SETTINGS* probe = nullptr;
    // The end is the field's offset plus its width. PeerBidiStreamCount sits at 94 and takes 2
    // bytes, so its end is 96: a caller's size of 95 leaves it out, 96 takes it in.
    size_t end =
        size_t(reinterpret_cast<const char*>(&(probe->*field)) - reinterpret_cast<const char*>(probe)) +
        sizeof(F);
    return size >= end;
}

std::mutex& globalMutex()
{
    // A function-local static is built on first use, and thread-safely, so settings can be used
    // during static initialisation too.
    static std::mutex m;
    return m;
}
ResolvedSettings& globalStore()
{
    // The reference is to be used only while globalMutex() is held.
    static ResolvedSettings s = ResolvedSettings::defaults();
    return s;
}
// Offset of the bitfield byte that holds ServerResumptionLevel and friends.
constexpr uint32_t kBitfieldByteEnd = 107;
} // namespace

ResolvedSettings ResolvedSettings::defaults()
{
    ResolvedSettings r{};
    r.handshakeIdleTimeoutMs = kDefaultHandshakeIdleTimeoutMs;
    r.idleTimeoutMs = kDefaultIdleTimeoutMs;
    r.keepAliveIntervalMs = 0;
    r.disconnectTimeoutMs = kDefaultDisconnectTimeoutMs;
    r.streamRecvWindow = kDefaultStreamRecvWindow;
    r.connFlowControlWindow = kDefaultConnFlowControlWindow;
    r.initialRttMs = kDefaultInitialRttMs;
    r.maxAckDelayMs = kDefaultMaxAckDelayMs;
    r.peerBidiStreamCount = 0;
    r.peerUnidiStreamCount = 0;
    r.serverResumptionLevel = QUIC_SERVER_NO_RESUME;
    r.datagramReceiveEnabled = false;
    r.congestionControl = QUIC_CONGESTION_CONTROL_ALGORITHM_CUBIC;
    r.migrationEnabled = true;
    r.shortQueue = false;
    return r;
}

// Fields that are not set, or lie past size, keep their present value, which is what lets layers
// be stacked. Values are not checked here; readSettings() or validateSettings() has to come first.
void ResolvedSettings::apply(const QUIC_SETTINGS& s, uint32_t size)
{
    // The IsSet flags fill the first 8 bytes; without all of them no field can be judged.
    if (size < sizeof(uint64_t)) return;
    if (s.IsSet.HandshakeIdleTimeoutMs && within(size, &QUIC_SETTINGS::HandshakeIdleTimeoutMs))
        handshakeIdleTimeoutMs = s.HandshakeIdleTimeoutMs;
    if (s.IsSet.IdleTimeoutMs && within(size, &QUIC_SETTINGS::IdleTimeoutMs)) idleTimeoutMs = s.IdleTimeoutMs;
    if (s.IsSet.KeepAliveIntervalMs && within(size, &QUIC_SETTINGS::KeepAliveIntervalMs))
        keepAliveIntervalMs = s.KeepAliveIntervalMs;
    if (s.IsSet.DisconnectTimeoutMs && within(size, &QUIC_SETTINGS::DisconnectTimeoutMs))
        disconnectTimeoutMs = s.DisconnectTimeoutMs;
    if (s.IsSet.StreamRecvWindowDefault && within(size, &QUIC_SETTINGS::StreamRecvWindowDefault))
        streamRecvWindow = s.StreamRecvWindowDefault;
    if (s.IsSet.ConnFlowControlWindow && within(size, &QUIC_SETTINGS::ConnFlowControlWindow))
        connFlowControlWindow = s.ConnFlowControlWindow;
    if (s.IsSet.InitialRttMs && within(size, &QUIC_SETTINGS::InitialRttMs)) initialRttMs = s.InitialRttMs;
    if (s.IsSet.MaxAckDelayMs && within(size, &QUIC_SETTINGS::MaxAckDelayMs)) maxAckDelayMs = s.MaxAckDelayMs;
    if (s.IsSet.PeerBidiStreamCount && within(size, &QUIC_SETTINGS::PeerBidiStreamCount))
        peerBidiStreamCount = s.PeerBidiStreamCount;
    if (s.IsSet.PeerUnidiStreamCount && within(size, &QUIC_SETTINGS::PeerUnidiStreamCount))
        peerUnidiStreamCount = s.PeerUnidiStreamCount;
    if (s.IsSet.CongestionControlAlgorithm && within(size, &QUIC_SETTINGS::CongestionControlAlgorithm))
        congestionControl = s.CongestionControlAlgorithm;
    // offsetof and member pointers do not work on bitfields, so these three share one hand-written
    // end offset instead of within().
    if (size >= kBitfieldByteEnd) {
        if (s.IsSet.ServerResumptionLevel) serverResumptionLevel = s.ServerResumptionLevel;
        if (s.IsSet.DatagramReceiveEnabled) datagramReceiveEnabled = s.DatagramReceiveEnabled;
        if (s.IsSet.MigrationEnabled) migrationEnabled = s.MigrationEnabled;
    }
}

// Zeroing first leaves the IsSet bit off for fields the transport does not keep. shortQueue has no
// place in this struct and is not exported.
void ResolvedSettings::exportTo(QUIC_SETTINGS& s) const
{
    std::memset(&s, 0, sizeof(s));
    s.IsSet.HandshakeIdleTimeoutMs = 1;
    s.HandshakeIdleTimeoutMs = handshakeIdleTimeoutMs;
    s.IsSet.IdleTimeoutMs = 1;
    s.IdleTimeoutMs = idleTimeoutMs;
    s.IsSet.KeepAliveIntervalMs = 1;
    s.KeepAliveIntervalMs = keepAliveIntervalMs;
    s.IsSet.DisconnectTimeoutMs = 1;
    s.DisconnectTimeoutMs = disconnectTimeoutMs;
    s.IsSet.StreamRecvWindowDefault = 1;
    s.StreamRecvWindowDefault = streamRecvWindow;
    s.IsSet.ConnFlowControlWindow = 1;
    s.ConnFlowControlWindow = connFlowControlWindow;
    s.IsSet.InitialRttMs = 1;
    s.InitialRttMs = initialRttMs;
    s.IsSet.MaxAckDelayMs = 1;
    s.MaxAckDelayMs = maxAckDelayMs;
    s.IsSet.PeerBidiStreamCount = 1;
    s.PeerBidiStreamCount = peerBidiStreamCount;
    s.IsSet.PeerUnidiStreamCount = 1;
    s.PeerUnidiStreamCount = peerUnidiStreamCount;
    s.IsSet.ServerResumptionLevel = 1;
    // The bitfield is two bits wide; the mask makes the narrowing explicit.
    s.ServerResumptionLevel = serverResumptionLevel & 3;
    s.IsSet.DatagramReceiveEnabled = 1;
    s.DatagramReceiveEnabled = datagramReceiveEnabled;
    s.IsSet.CongestionControlAlgorithm = 1;
    s.CongestionControlAlgorithm = congestionControl;
    s.IsSet.MigrationEnabled = 1;
    s.MigrationEnabled = migrationEnabled;
}

// A field past size is ignored, not rejected, even with its IsSet bit on, matching what apply()
// will do with it.
QUIC_STATUS validateSettings(const QUIC_SETTINGS& s, uint32_t size)
{
    if (size >= kBitfieldByteEnd && s.IsSet.ServerResumptionLevel &&
        s.ServerResumptionLevel > QUIC_SERVER_RESUME_AND_ZERORTT)
        return QUIC_STATUS_INVALID_PARAMETER;
    if (s.IsSet.CongestionControlAlgorithm && within(size, &QUIC_SETTINGS::CongestionControlAlgorithm) &&
        s.CongestionControlAlgorithm >= QUIC_CONGESTION_CONTROL_ALGORITHM_MAX)
        return QUIC_STATUS_INVALID_PARAMETER;
    // A zero window would give the peer no credit to send on a stream, and ReceiveWindow reads 0
    // as unset.
    if (s.IsSet.StreamRecvWindowDefault && within(size, &QUIC_SETTINGS::StreamRecvWindowDefault) &&
        s.StreamRecvWindowDefault == 0)
        return QUIC_STATUS_INVALID_PARAMETER;
    if (s.IsSet.DisconnectTimeoutMs && within(size, &QUIC_SETTINGS::DisconnectTimeoutMs) &&
        s.DisconnectTimeoutMs > kMaxDisconnectTimeoutMs)
        return QUIC_STATUS_INVALID_PARAMETER;
    return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS readSettings(const void* buf, uint32_t len, QUIC_SETTINGS& out, uint32_t& size)
{
    if (buf == nullptr || len < sizeof(uint64_t)) return QUIC_STATUS_INVALID_PARAMETER;
    std::memset(&out, 0, sizeof(out));
    // A longer struct is cut to the known 144 bytes: len 200 gives size 144. With len 96, size is
    // 96 and everything behind PeerBidiStreamCount stays zero. On a validation failure out and
    // size have already been written.
    size = len < sizeof(out) ? len : uint32_t(sizeof(out));
    std::memcpy(&out, buf, size);
    return validateSettings(out, size);
}

ResolvedSettings globalSettings()
{
    // The returned copy is made before the lock is released, so a caller never sees a half-applied
    // update.
    std::lock_guard<std::mutex> lock(globalMutex());
    return globalStore();
}

void setGlobalSettings(const QUIC_SETTINGS& s, uint32_t size)
{
    std::lock_guard<std::mutex> lock(globalMutex());
    globalStore().apply(s, size);
}

} // namespace nalo::transport
