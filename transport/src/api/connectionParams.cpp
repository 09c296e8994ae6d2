// Connection parameters (Get/SetParam on a connection handle).
#include "api/connection.h"

#include "api/paramOut.h"
#include "tls/resumptionBlob.h"

#include <algorithm>
#include <cstring>

namespace nalo::transport {

// The lambda writes status and reads buf and len by reference, so this relies on runSync finishing
// the lambda before it returns. If the lambda never ran, the caller would get the initial
// INVALID_PARAMETER.
QUIC_STATUS Connection::setParam(uint32_t param, uint32_t len, const void* buf)
{
    QUIC_STATUS status = QUIC_STATUS_INVALID_PARAMETER;
    runSync([&](Connection& c) {
        switch (param) {
        case QUIC_PARAM_CONN_RESUMPTION_TICKET:
            // The ticket has to be in place before the handshake is set up, so it is taken only on
            // a client that is idle and has not been started.
            if (c.isServer || c.state_ != State::Idle || c.startCalled) {
                status = QUIC_STATUS_INVALID_STATE;
            } else {
                // The app's bytes: only a whole ticket of ours is taken.
                ResumptionBlob blob;
                // Decoding goes into a local blob, so a ticket that is refused leaves an earlier
                // accepted one untouched.
                if (buf == nullptr || !decodeResumptionBlob(static_cast<const uint8_t*>(buf), len, blob)) {
                    status = QUIC_STATUS_INVALID_PARAMETER;
                } else {
                    // Both halves of the ticket are replaced together: the TLS session and the
                    // server's transport parameters that queueTicketReceived packed with it. A
                    // non-empty resumptionTicket_ is also what fillStatistics reports as
                    // ResumptionAttempted.
                    c.resumptionTicket_ = std::move(blob.tlsSession);
                    c.earlyParams_ = std::move(blob.transportParams);
                    status = QUIC_STATUS_SUCCESS;
                }
            }
            break;
        case QUIC_PARAM_CONN_REMOTE_ADDRESS:
            if (c.isServer || c.startCalled) {
                status = QUIC_STATUS_INVALID_STATE;
            } else if (buf == nullptr || len < sizeof(QUIC_ADDR)) {
                status = QUIC_STATUS_INVALID_PARAMETER;
            } else {
                std::memcpy(&c.remote_, buf, sizeof(QUIC_ADDR));
                // Lets getParamOnWorker return the address while the connection is still idle.
                c.remoteSet_ = true;
                status = QUIC_STATUS_SUCCESS;
            }
            break;
        case QUIC_PARAM_CONN_SETTINGS:
            if (c.startCalled || c.isServer) {
                status = QUIC_STATUS_INVALID_STATE;
            } else {
                uint32_t n = 0;
                status = readSettings(buf, len, c.settingsOverride_, n);
                // The size is recorded only when readSettings accepts the buffer; after a refusal
                // the previous size stands.
                if (status == QUIC_STATUS_SUCCESS) c.settingsOverrideSize_ = n;
            }
            break;
        case QUIC_PARAM_CONN_CLOSE_REASON_PHRASE:
            status = QUIC_STATUS_SUCCESS; // accepted; our closes carry no reason text
            break;
        // The one address setting that is also accepted after the start: before it the address is
        // stored for the first socket, afterwards it triggers a migration.
        case QUIC_PARAM_CONN_LOCAL_ADDRESS: status = c.setLocalAddress(buf, len); break;
        case QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED: status = c.setDatagramReceiveEnabled(len, buf); break;
        case QUIC_PARAM_CONN_NALO_SOCKET_HOOK: status = c.setSocketHook(buf, len); break;
        case QUIC_PARAM_CONN_NALO_QLOG_DIRECTORY:
            if (c.isServer || c.startCalled) {
                status = QUIC_STATUS_INVALID_STATE;
            } else if (buf == nullptr || len == 0) {
                status = QUIC_STATUS_INVALID_PARAMETER;
            } else {
                const char* text = static_cast<const char*>(buf);
                // Takes the text with or without a terminator: "/tmp" with len 4 and the same text
                // plus a NUL with len 5 both store four characters. A buffer that starts with NUL
                // yields an empty name and is refused, and it also clears a directory set earlier.
                c.qlogDir_.assign(text, strnlen(text, len));
                status = c.qlogDir_.empty() ? QUIC_STATUS_INVALID_PARAMETER : QUIC_STATUS_SUCCESS;
            }
            break;
        case QUIC_PARAM_CONN_DATAGRAM_SEND_ENABLED:
            status = QUIC_STATUS_INVALID_PARAMETER; // the peer decides it: read-only
            break;
        // These ids are recognised but answered with NOT_SUPPORTED, so the app can tell them from
        // an unknown id, which gets INVALID_PARAMETER.
        case QUIC_PARAM_CONN_SHARE_UDP_BINDING:
        case QUIC_PARAM_CONN_PEER_CERTIFICATE_VALID:
        case QUIC_PARAM_CONN_STREAM_SCHEDULING_SCHEME: status = QUIC_STATUS_NOT_SUPPORTED; break;
        default: status = QUIC_STATUS_INVALID_PARAMETER;
        }
    });
    return status;
}

// len is both input (room in buf) and output (size written or needed), so it is checked here,
// before the worker code dereferences it.
QUIC_STATUS Connection::getParam(uint32_t param, uint32_t* len, void* buf)
{
    if (len == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    QUIC_STATUS status = QUIC_STATUS_INVALID_PARAMETER;
    runSync([&](Connection& c) { status = c.getParamOnWorker(param, len, buf); });
    return status;
}

// Everything starts at zero, so without an ngtcp2 connection the path fields read 0 while the
// totals kept in our own members are still reported.
void Connection::fillStatistics(QUIC_STATISTICS_V2& st)
{
    std::memset(&st, 0, sizeof(st));
    st.CorrelationId = uint64_t(reinterpret_cast<uintptr_t>(this));
    st.ResumptionAttempted = !resumptionTicket_.empty();
    st.ResumptionSucceeded = sessionResumed_;
    st.TimingStart = startTimeNs_ / 1000;
    if (conn_) {
        ngtcp2_conn_stat cs;
        ngtcp2_conn_get_conn_stat(conn_, &cs);
        // ngtcp2 keeps durations in nanoseconds and the statistics use microseconds: 25,000,000
        // becomes 25,000.
        st.Rtt = uint32_t(cs.smoothed_rtt / 1000);
        // UINT64_MAX is ngtcp2's mark for "no sample yet"; it is reported as 0 rather than as a
        // huge truncated number.
        st.MinRtt = cs.min_rtt == UINT64_MAX ? 0 : uint32_t(cs.min_rtt / 1000);
        st.RttVariance = uint32_t(cs.rttvar / 1000);
        st.SendPathMtu = uint16_t(cs.max_tx_udp_payload_size);
        st.SendCongestionWindow = uint32_t(std::min<uint64_t>(cs.cwnd, UINT32_MAX));
        // ngtcp2 0.12 counts no lost packets: report the loss episodes and
        // probe timeouts we observed (a lower bound).
        st.SendSuspectedLostPackets = lossEpisodes_ + probeTimeouts_;
        // Only the episodes count here. With 2 loss episodes and 3 probe timeouts this is 2, while
        // the suspected lost packets above are 5.
        st.SendCongestionCount = uint32_t(lossEpisodes_);
    }
    // Folding in the current value keeps MaxRtt from ever being below Rtt: a recorded 40,000 with
    // a current 55,000 reports 55,000. It runs after the block above because it needs st.Rtt.
    st.MaxRtt = std::max(maxRttUs_, st.Rtt);
    st.SendTotalPackets = packetsSent_;
    st.SendTotalBytes = bytesSent_;
    st.SendTotalStreamBytes = streamBytesSent_;
    st.RecvTotalPackets = packetsRecv_;
    st.RecvTotalBytes = bytesRecv_;
    st.RecvTotalStreamBytes = streamBytesRecv_;
}

void Connection::fillLinkEstimate(NALO_LINK_ESTIMATE& est)
{
    std::memset(&est, 0, sizeof(est));
    if (!conn_) return;
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    // Bytes per second to bits per second: 1,250,000 becomes 10,000,000.
    est.DeliveryRateBitsPerSecond = cs.delivery_rate_sec * 8;
    est.BytesInFlight = cs.bytes_in_flight;
}

QUIC_STATUS Connection::setSocketHook(const void* buf, uint32_t len)
{
    if (isServer || startCalled) return QUIC_STATUS_INVALID_STATE;
    if (buf == nullptr || len != sizeof(NALO_SOCKET_HOOK)) return QUIC_STATUS_INVALID_PARAMETER;
    NALO_SOCKET_HOOK hook;
    std::memcpy(&hook, buf, sizeof(hook));
    // A hook struct with a null Callback removes the hook set before.
    if (hook.Callback == nullptr) {
        sockets_.setPrepare(nullptr);
    } else {
        // The struct is captured by value, since buf is the caller's, but Context is only a
        // pointer: what it points to must outlive any socket the hook may be called for. A
        // non-zero return from the app's callback becomes true.
        sockets_.setPrepare(
            [hook](int fd, int family) { return hook.Callback(hook.Context, fd, family) != 0; });
    }
    return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS Connection::getParamOnWorker(uint32_t param, uint32_t* len, void* buf)
{
    switch (param) {
    case QUIC_PARAM_CONN_NALO_LINK_ESTIMATE: {
        NALO_LINK_ESTIMATE est;
        fillLinkEstimate(est);
        return writeOut(est, len, buf);
    }
    case QUIC_PARAM_CONN_STATISTICS:
    case QUIC_PARAM_CONN_STATISTICS_PLAT: {
        QUIC_STATISTICS_V2 v2;
        fillStatistics(v2);
        // The older struct is filled from the V2 one so both queries agree; fields not copied
        // below stay zero.
        QUIC_STATISTICS st{};
        st.CorrelationId = v2.CorrelationId;
        st.ResumptionAttempted = v2.ResumptionAttempted;
        st.ResumptionSucceeded = v2.ResumptionSucceeded;
        st.Rtt = v2.Rtt;
        st.MinRtt = v2.MinRtt;
        st.MaxRtt = v2.MaxRtt;
        st.Timing.Start = v2.TimingStart;
        st.Send.PathMtu = v2.SendPathMtu;
        st.Send.TotalPackets = v2.SendTotalPackets;
        st.Send.SuspectedLostPackets = v2.SendSuspectedLostPackets;
        st.Send.CongestionCount = v2.SendCongestionCount;
        st.Send.TotalBytes = v2.SendTotalBytes;
        st.Send.TotalStreamBytes = v2.SendTotalStreamBytes;
        st.Recv.TotalPackets = v2.RecvTotalPackets;
        st.Recv.TotalBytes = v2.RecvTotalBytes;
        st.Recv.TotalStreamBytes = v2.RecvTotalStreamBytes;
        return writeOut(st, len, buf);
    }
    case QUIC_PARAM_CONN_STATISTICS_V2:
    case QUIC_PARAM_CONN_STATISTICS_V2_PLAT: {
        // Any length from the first published V2 size up is accepted, so apps built with a shorter
        // struct still work. A shorter or null buffer gets the full size back in *len, which
        // serves as a size query.
        if (*len < QUIC_STATISTICS_V2_SIZE_1 || buf == nullptr) {
            *len = sizeof(QUIC_STATISTICS_V2);
            return QUIC_STATUS_BUFFER_TOO_SMALL;
        }
        QUIC_STATISTICS_V2 v2;
        fillStatistics(v2);
        // A short buffer gets the leading part of the struct and a longer one is filled only up to
        // its size; *len then tells how many bytes were written.
        uint32_t n = std::min<uint32_t>(*len, sizeof(v2));
        std::memcpy(buf, &v2, n);
        *len = n;
        return QUIC_STATUS_SUCCESS;
    }
    case QUIC_PARAM_CONN_NALO_CLOSED_BY_PEER: {
        // close_ says who ended the connection only once a shutdown has begun.
        if (!shutdownBegun) return QUIC_STATUS_INVALID_STATE;
        BOOLEAN byPeer = close_.remotely;
        return writeOut(byPeer, len, buf);
    }
    case QUIC_PARAM_TLS_NEGOTIATED_ALPN: {
        if (negotiatedAlpn_.empty()) return QUIC_STATUS_INVALID_STATE;
        uint32_t need = uint32_t(negotiatedAlpn_.size());
        // The name is copied without a terminator. For "h3", a *len of 1 fails and comes back as
        // 2; a second call with 2 succeeds.
        if (*len < need || buf == nullptr) {
            *len = need;
            return QUIC_STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(buf, negotiatedAlpn_.data(), need);
        *len = need;
        return QUIC_STATUS_SUCCESS;
    }
    case QUIC_PARAM_CONN_REMOTE_ADDRESS:
        // While idle, the address is known only if the app set it.
        if (!remoteSet_ && state_ == State::Idle) return QUIC_STATUS_INVALID_STATE;
        return writeOut(remote_, len, buf);
    case QUIC_PARAM_CONN_LOCAL_ADDRESS:
        // An address set before the start is held in bindAddress_, not local_, so it cannot be
        // read back while idle.
        if (state_ == State::Idle) return QUIC_STATUS_INVALID_STATE;
        return writeOut(local_, len, buf);
    case QUIC_PARAM_CONN_QUIC_VERSION: {
        uint32_t v = conn_ ? ngtcp2_conn_get_negotiated_version(conn_) : 0;
        return writeOut(v, len, buf);
    }
    case QUIC_PARAM_CONN_IDEAL_PROCESSOR: {
        uint16_t p = 0;
        return writeOut(p, len, buf);
    }
    case QUIC_PARAM_CONN_SETTINGS: {
        QUIC_SETTINGS s;
        ResolvedSettings r = settings_;
        // An idle connection without a configuration has no settings of its own yet, so the global
        // ones are shown. r is a copy, and settings_ stays unchanged.
        if (state_ == State::Idle && config_ == nullptr) r = globalSettings();
        r.exportTo(s);
        return writeOut(s, len, buf);
    }
    case QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED: {
        BOOLEAN on = receivesDatagrams();
        return writeOut(on, len, buf);
    }
    case QUIC_PARAM_CONN_DATAGRAM_SEND_ENABLED: {
        // TRUE until the peer's parameters say otherwise (sends wait for
        // them), as msquic answers.
        BOOLEAN on = datagramSendEnabled_;
        return writeOut(on, len, buf);
    }
    case QUIC_PARAM_CONN_LOCAL_BIDI_STREAM_COUNT: {
        // This is how many more streams may be opened now, not a total. It is capped before
        // narrowing: 100,000 reads as 65,535 instead of wrapping to 34,464.
        uint16_t n =
            conn_ ? uint16_t(std::min<uint64_t>(ngtcp2_conn_get_streams_bidi_left(conn_), 0xffff)) : 0;
        return writeOut(n, len, buf);
    }
    case QUIC_PARAM_CONN_LOCAL_UNIDI_STREAM_COUNT: {
        uint16_t n =
            conn_ ? uint16_t(std::min<uint64_t>(ngtcp2_conn_get_streams_uni_left(conn_), 0xffff)) : 0;
        return writeOut(n, len, buf);
    }
    default: return QUIC_STATUS_INVALID_PARAMETER;
    }
}

} // namespace nalo::transport
