#include "streamSession.h"

#include "sessionMigration.h"

#include "connectionState.h"
#include "imuSample.h"

#include "quicclient/client/NaloQuicClient.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace nalo::tools {

namespace {

using Clock = std::chrono::steady_clock;
using quicclient::client::CallResult;
using quicclient::client::Refusal;
using quicclient::client::refusalName;

// Frames in flight (sent, echo not back yet) are capped so the session
// measures the path instead of filling the transport's queues, and so the
// "imu_" samples do not wait behind seconds of video. 2 MiB still covers the
// loopback bandwidth-delay product with room to spare.
constexpr uint64_t kMaxBytesInFlight = 2ull * 1024 * 1024;

// How often the connection state is read while waiting on a refused send,
// and how often a stop signal is looked for while connecting (the state
// callback ends that wait at once; reading the state writes no log line).
constexpr auto kConnectPoll = std::chrono::milliseconds(5);

// A send is refused as soon as the transport has read the server's close,
// moments before the library reports the connection lost (the report is an
// event delivered after that read); the refusal's reason says when that is
// the case, and the session then waits this long for the report (the state
// callback) before it blames the channel.
constexpr auto kLossReportWait = std::chrono::seconds(1);

// After the last send the echo in flight comes home. The wait goes on as
// long as echo keeps arriving (a loaded server may take seconds to work off
// its backlog) and ends after a quiet spell without any (the rest is not
// coming; the summary shows the difference), or at the outer bound.
constexpr auto kDrainQuiet = std::chrono::seconds(2);
constexpr auto kDrainLimit = std::chrono::seconds(60);
// Datagram samples lost on the way never come back: once the slowest round
// trip seen so far has passed this many times since the last sample left
// (and at least the floor), the rest count as lost.
constexpr double kDatagramWaitRoundTrips = 4;
constexpr auto kDatagramWaitFloor = std::chrono::milliseconds(100);

constexpr auto kProgressEvery = std::chrono::milliseconds(250);

// With --reconnect: attempts per loss (100 ms doubling to 2 s between them,
// about 12 s in all) before the session gives up.
constexpr uint32_t kReconnectAttempts = 10;

// Frame bytes follow a pattern keyed to their stream offset, so the echo can
// be checked without keeping copies of what was sent.
constexpr size_t kPatternPeriod = 251;
inline uint8_t patternByte(uint64_t offset)
{
    return static_cast<uint8_t>(offset % kPatternPeriod);
}

// What the channel callbacks (on transport threads) share with the session.
struct EchoState {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<uint64_t> bytesEchoed{0};
    // The echo of the current connection's data stream starts at the send
    // offset streamBase (0, or where the sends stood at a reconnect) and has
    // brought streamEchoed bytes so far.
    std::atomic<uint64_t> streamBase{0};
    std::atomic<uint64_t> streamEchoed{0};
    std::atomic<bool> echoIntact{true}; // written by the data callback only; read while it runs
    std::vector<uint8_t> pattern;       // read-only after setup
    ImuSampleSplitter imuSplitter;      // under mutex
    std::vector<double> imuRttMs;       // under mutex
    uint64_t imuEchoed = 0;             // under mutex
    uint64_t imuExpected = 0;           // under mutex: the sequence number of the next sample back
    bool imuMayGap = false;             // read-only after setup: datagrams may be lost or reordered
    bool imuIntact = true;              // under mutex
    // When the state callback first reported Connected: the handshake's
    // time, not that of the loop that notices it.
    std::optional<Clock::time_point> connectedAt; // under mutex
    bool connectionEnded = false;                 // under mutex: Failed or Closed reported

    void onState(quicclient::client::ConnectionState s)
    {
        using quicclient::client::ConnectionState;
        const auto now = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (s == ConnectionState::Connected && !connectedAt) connectedAt = now;
            if (s == ConnectionState::Failed || s == ConnectionState::Closed) connectionEnded = true;
        }
        changed.notify_all();
    }

    // The send offset the data echo has reached.
    uint64_t echoedPosition() const
    {
        return streamBase.load(std::memory_order_acquire) + streamEchoed.load(std::memory_order_acquire);
    }

    // After a reconnect: the echo starts again with what is sent from now on
    // (the old connection's streams, with whatever was in flight, are gone).
    void restartEcho(uint64_t sentBytes, uint64_t nextImuSeq)
    {
        std::lock_guard<std::mutex> lock(mutex);
        streamEchoed.store(0, std::memory_order_release);
        streamBase.store(sentBytes, std::memory_order_release);
        imuExpected = nextImuSeq;
        imuSplitter.clear();
    }

    void onData(const unsigned char* data, unsigned long length)
    {
        if (length == 0) return;
        const uint64_t offset = echoedPosition();
        if (echoIntact.load(std::memory_order_relaxed)) {
            unsigned long done = 0;
            while (done < length) {
                const size_t at = static_cast<size_t>((offset + done) % kPatternPeriod);
                const size_t run = std::min<unsigned long>(length - done, pattern.size() - at);
                if (std::memcmp(data + done, pattern.data() + at, run) != 0) {
                    echoIntact.store(false, std::memory_order_relaxed);
                    break;
                }
                done += run;
            }
        }
        streamEchoed.fetch_add(length, std::memory_order_acq_rel);
        bytesEchoed.fetch_add(length, std::memory_order_acq_rel);
        {
            std::lock_guard<std::mutex> lock(mutex);
        } // a waiter between its check and its sleep sees this
        changed.notify_all();
    }

    // The library reported a change of the connection's state.
    void onStateChange()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
        } // a waiter between its check and its sleep sees this
        changed.notify_all();
    }

    void onImu(const unsigned char* data, unsigned long length)
    {
        const uint64_t arrival = imuClockNs();
        std::lock_guard<std::mutex> lock(mutex);
        imuSplitter.feed(data, length, [&](const ImuStamp& stamp) {
            if (imuMayGap && stamp.sentNs <= arrival) {
                // A datagram sample: any one of ours, once; gaps are losses.
                imuRttMs.push_back(static_cast<double>(arrival - stamp.sentNs) / 1e6);
                ++imuEchoed;
                imuExpected = std::max(imuExpected, stamp.seq + 1);
                return;
            }
            if (stamp.seq != imuExpected || stamp.sentNs > arrival)
                imuIntact = false; // not our sample: no round trip to time
            else
                imuRttMs.push_back(static_cast<double>(arrival - stamp.sentNs) / 1e6);
            ++imuEchoed;
            ++imuExpected;
        });
        changed.notify_all();
    }
};

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

} // namespace

bool isValidRole(const std::string& role)
{
    return role == "player" || role == "kinect" || role == "cg";
}

const std::vector<std::string>& dataChannels()
{
    static const std::vector<std::string> names = {"vid_", "colr", "dpth", "occ_"};
    return names;
}

std::string dataChannelProblem(const std::string& name)
{
    for (const std::string& known : dataChannels())
        if (name == known) return std::string();
    if (name == "imu_")
        return "imu_ is the paced motion channel: it runs beside the data channel (--imu-rate, or --no-imu "
               "to leave it out) and cannot be the data channel";
    return "unknown channel \"" + name +
           "\": the data channel is vid_, colr, dpth or occ_ (the channels the "
           "sample media server echoes)";
}

std::string congestionControlProblem(const std::string& name)
{
    if (name == "bbr" || name == "cubic") return std::string();
    return "--cc must be bbr (realtime mode) or cubic";
}

StreamSessionResult runStreamSession(const StreamSessionConfig& config, const ProgressFn& progress)
{
    StreamSessionResult result;
    auto state = std::make_shared<EchoState>();
    // The figures so far, copied from what the callbacks counted.
    auto collect = [&] {
        result.bytesEchoed = state->bytesEchoed.load(std::memory_order_acquire);
        std::lock_guard<std::mutex> lock(state->mutex);
        result.imuEchoed = state->imuEchoed;
        result.imuRttMs = state->imuRttMs;
        result.echoIntact = state->echoIntact.load(std::memory_order_relaxed) && state->imuIntact;
    };
    auto fail = [&](std::string why) {
        collect();
        result.ok = false;
        result.error = std::move(why);
        return result;
    };
    if (!isValidRole(config.role)) return fail("unknown role \"" + config.role + "\" (player, kinect or cg)");
    if (const std::string problem = dataChannelProblem(config.channel); !problem.empty())
        return fail(problem);
    if (config.frameSize == 0 || config.frameSize > 64u * 1024 * 1024)
        return fail("the frame size must be 1 byte to 64 MiB");
    auto stopped = [&config] { return config.stopSignal != nullptr && config.stopSignal->load() != 0; };

    state->pattern.resize(config.frameSize + kPatternPeriod);
    for (size_t i = 0; i < state->pattern.size(); ++i) state->pattern[i] = patternByte(i);

    // Held by pointer so it can be destroyed (and its callbacks finished)
    // before the results are read.
    auto clientOwner = std::make_unique<quicclient::client::NaloQuicClient>("", "", true, 0);
    quicclient::client::NaloQuicClient& client = *clientOwner;
    if (config.role == "kinect")
        client.setClientAsKinect();
    else if (config.role == "cg")
        client.setClientAsCG();
    else
        client.setClientAsPlayer();
    client.setRealtimeMode(config.realtime);
    if (!client.initialize()) return fail("the QUIC runtime could not be opened");
    if (!config.qlogDirectory.empty()) client.setQlogDirectory(config.qlogDirectory.c_str());
    result.reconnectEnabled = config.reconnect;
    if (config.reconnect) {
        quicclient::client::ReconnectPolicy policy;
        policy.enabled = true;
        policy.maxAttempts = kReconnectAttempts;
        policy.initialBackoffMs = 100;
        policy.backoffMultiplier = 2.0;
        policy.maxBackoffMs = 2000;
        policy.jitter = 0.2;
        client.setReconnectPolicy(policy);
    }

    client.setStateCallback(
        [state](quicclient::client::ConnectionState, const quicclient::client::ConnectionFailure&) {
            state->onStateChange();
        });
    client.registerCallback(config.channel.c_str(), [state](unsigned char* data, unsigned long length) {
        state->onData(data, length);
    });
    client.registerCallback(
        "imu_", [state](unsigned char* data, unsigned long length) { state->onImu(data, length); });
    result.imuDatagramsAsked = config.imuDatagrams;
    if (config.imuDatagrams) {
        client.setChannelDelivery("imu_", quicclient::client::ChannelDelivery::Datagram);
        state->imuMayGap = true;
    }

    client.setStateCallback([state](quicclient::client::ConnectionState s,
                                    const quicclient::client::ConnectionFailure&) { state->onState(s); });

    const std::string where = config.host + ":" + std::to_string(config.port);
    const auto connectStart = Clock::now();
    if (!client.connect(config.host.c_str(), config.port)) {
        const std::string reason = client.lastFailure().reason;
        return fail("could not start a connection to " + where + (reason.empty() ? "" : ": " + reason));
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->changed.wait_for(lock, kConnectPoll,
                                    [&] { return state->connectedAt.has_value() || state->connectionEnded; });
            if (state->connectedAt) {
                result.connectMs =
                    std::chrono::duration<double, std::milli>(*state->connectedAt - connectStart).count();
                break;
            }
        }
        if (stopped()) {
            result.stoppedBySignal = config.stopSignal->load();
            return fail("stopped before the connection was usable");
        }
        if (Clock::now() - connectStart > config.connectTimeout || hasEnded(client))
            return fail(notUsableReason(client, where, static_cast<long long>(msSince(connectStart))));
    }
    result.imuDelivery = quicclient::client::channelDeliveryName(client.channelDelivery("imu_"));

    auto openChannel = [&](const std::string& name) {
        const CallResult opened = client.tryOpenStream(name.c_str());
        return opened.ok() ? std::string()
                           : "could not open channel " + name + " (" + refusalName(opened.refusal) + ")";
    };
    if (const std::string problem = openChannel(config.channel); !problem.empty()) return fail(problem);
    if (config.withImu) {
        if (const std::string problem = openChannel("imu_"); !problem.empty()) return fail(problem);
    }

    const auto start = Clock::now();
    auto end = start + config.duration;
    const auto framePeriod = config.framesPerSecond > 0
                                 ? std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(1.0 / config.framesPerSecond))
                                 : Clock::duration::zero();
    const auto imuPeriod = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / std::max(1u, config.imuPerSecond)));
    auto nextFrame = start, nextImu = start, nextProgress = start + kProgressEvery;
    uint64_t imuSeq = 0;
    auto lastImuSent = Clock::time_point{};
    std::array<uint8_t, kImuSampleSize> sample{};
    auto lastSend = start;

    const bool willMove = config.migrateAfter.count() >= 0;
    auto moveAt = start + config.migrateAfter;
    result.migrationAsked = willMove;
    auto report = [&] {
        if (!progress) return;
        StreamSessionProgress p;
        p.migrations = result.migrations;
        if (result.migrations > 0) p.localAddress = sessionLocalAddress(client);
        p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        p.bytesSent = result.bytesSent;
        p.bytesEchoed = state->bytesEchoed.load(std::memory_order_acquire);
        p.reconnecting = config.reconnect && isReconnecting(client);
        p.reconnects = client.reconnectCount();
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            p.imuEchoed = state->imuEchoed;
        }
        progress(p);
    };
    // A refused send on a connection that is gone is the connection's
    // failure, not the channel's.
    // After a reconnect the echo check starts again with the next send. The
    // count goes up before the library accepts sends again, so a send made
    // after this saw the old count went to the old connection.
    uint64_t seenReconnects = 0;
    auto syncReconnects = [&] {
        if (!config.reconnect) return;
        const uint64_t count = client.reconnectCount();
        if (count == seenReconnects) return;
        seenReconnects = count;
        const uint64_t echoed = state->echoedPosition();
        result.bytesLostInReconnects += result.bytesSent > echoed ? result.bytesSent - echoed : 0;
        state->restartEcho(result.bytesSent, imuSeq);
    };
    // A refusal whose reason may be a loss the library has not reported yet
    // (the transport read the server's close, the connection or the
    // channel's stream ended): the state follows as an event.
    auto mayBeUnreportedLoss = [](const CallResult& refused) {
        return refused.refusal == Refusal::ConnectionLost || refused.refusal == Refusal::ConnectionClosed ||
               refused.refusal == Refusal::ChannelNotOpen || refused.refusal == Refusal::TransportRefused;
    };
    // Waits (bounded) for the library to report the loss behind a refusal.
    auto awaitLossReport = [&] {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->changed.wait_for(lock, kLossReportWait, [&] {
            return !isUsable(client) || client.reconnectCount() != seenReconnects;
        });
    };
    // A send the library refused because it is reconnecting: not sent, counted.
    auto refusedByReconnect = [&](const CallResult& refused) {
        if (!config.reconnect) return false;
        if (refused.refusal != Refusal::Reconnecting) {
            if (!mayBeUnreportedLoss(refused)) return false;
            awaitLossReport();
            if (!isReconnecting(client) && client.reconnectCount() == seenReconnects) return false;
        }
        ++result.refusedWhileReconnecting;
        return true;
    };
    auto sendFailed = [&](const std::string& what, const CallResult& refused) {
        result.sendSeconds = std::chrono::duration<double>(lastSend - start).count();
        result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (mayBeUnreportedLoss(refused)) awaitLossReport();
        if (!isUsable(client)) return fail(lostReason(client));
        return fail("the " + what + " was refused by the library (" + refusalName(refused.refusal) + ")");
    };

    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        if (stopped()) {
            result.stoppedBySignal = config.stopSignal->load();
            break;
        }
        if (willMove && now >= moveAt) {
            const SessionMove move = moveSessionConnection(client);
            result.localBefore = move.from;
            ++(move.accepted ? result.migrations : result.migrationsRefused);
            moveAt = Clock::time_point::max(); // one move per session
            report();
        }
        // While the library reconnects the stream pauses: nothing could go.
        const bool paused = config.reconnect && isReconnecting(client);
        syncReconnects();
        if (config.withImu && now >= nextImu && !paused) {
            writeImuStamp(sample.data(), ImuStamp{imuSeq, imuClockNs()});
            const CallResult sent = client.trySend(sample.data(), sample.size(), 0, "imu_");
            if (sent.ok()) {
                ++imuSeq;
                ++result.imuSent;
                lastImuSent = Clock::now();
            } else if (!refusedByReconnect(sent)) {
                return sendFailed("imu_ sample", sent);
            }
            nextImu += imuPeriod;
            if (nextImu < now) nextImu = now + imuPeriod; // never burst to catch up
        }
        const uint64_t echoedAt = state->echoedPosition();
        const uint64_t inFlight = result.bytesSent > echoedAt ? result.bytesSent - echoedAt : 0;
        const bool windowOpen =
            inFlight + config.frameSize <= std::max<uint64_t>(kMaxBytesInFlight, config.frameSize);
        if (now >= nextFrame && windowOpen && !paused) {
            const uint8_t* frame = state->pattern.data() + result.bytesSent % kPatternPeriod;
            const CallResult sent = client.trySend(frame, config.frameSize, 0, config.channel.c_str());
            if (sent.ok()) {
                result.bytesSent += config.frameSize;
                ++result.framesSent;
                lastSend = Clock::now();
            } else if (!refusedByReconnect(sent)) {
                return sendFailed(config.channel + " frame", sent);
            }
            nextFrame = framePeriod.count() > 0 ? std::max(nextFrame + framePeriod, now - framePeriod) : now;
        }
        if (now >= nextProgress) {
            report();
            nextProgress += kProgressEvery;
            if (!isUsable(client) && !(config.reconnect && isReconnecting(client))) {
                result.sendSeconds = std::chrono::duration<double>(lastSend - start).count();
                result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
                return fail(lostReason(client));
            }
        }
        // Sleep until the next thing to do; echo progress wakes us early
        // when the window was the reason to wait.
        auto wake = std::min({end, nextProgress, moveAt});
        if (config.withImu) wake = std::min(wake, nextImu);
        if (windowOpen || framePeriod.count() > 0) wake = std::min(wake, std::max(nextFrame, now));
        if (wake > Clock::now()) {
            std::unique_lock<std::mutex> lock(state->mutex);
            const uint64_t seen = state->bytesEchoed.load(std::memory_order_acquire);
            state->changed.wait_until(lock, wake, [&] {
                return !windowOpen && state->bytesEchoed.load(std::memory_order_acquire) != seen;
            });
        }
    }
    result.sendSeconds = std::chrono::duration<double>(lastSend - start).count();
    // Let the echo of what is in flight come home before counting; the rate
    // is over the time until the last echo arrived.
    const auto drainEnd = Clock::now() + kDrainLimit;
    auto lastEcho = Clock::now();
    syncReconnects();
    uint64_t seenEcho = state->bytesEchoed.load(std::memory_order_acquire);
    uint64_t seenImu = 0;
    for (;;) {
        std::unique_lock<std::mutex> lock(state->mutex);
        const uint64_t echoed = state->bytesEchoed.load(std::memory_order_acquire);
        bool imuHome = !config.withImu || state->imuExpected >= imuSeq;
        auto wakeAt = std::min(drainEnd, lastEcho + kDrainQuiet);
        if (!imuHome && config.imuDatagrams) {
            const double slowestMs = state->imuRttMs.empty()
                                         ? 0
                                         : *std::max_element(state->imuRttMs.begin(), state->imuRttMs.end());
            const auto giveUpAt =
                lastImuSent +
                std::max<Clock::duration>(kDatagramWaitFloor, std::chrono::duration_cast<Clock::duration>(
                                                                  std::chrono::duration<double, std::milli>(
                                                                      kDatagramWaitRoundTrips * slowestMs)));
            imuHome = Clock::now() >= giveUpAt;
            if (!imuHome) wakeAt = std::min(wakeAt, giveUpAt);
        }
        if (state->echoedPosition() >= result.bytesSent && imuHome) break;
        if (echoed != seenEcho || state->imuEchoed != seenImu) {
            seenEcho = echoed;
            seenImu = state->imuEchoed;
            lastEcho = Clock::now();
        }
        const auto now = Clock::now();
        if (now >= drainEnd || now - lastEcho >= kDrainQuiet || !isUsable(client)) break;
        state->changed.wait_until(lock, wakeAt);
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    report();
    if (willMove) result.localAfter = sessionLocalAddress(client);
    const bool lost = !isUsable(client);
    const std::string lostWhy = lost ? lostReason(client) : std::string();
    result.reconnects = client.reconnectCount();
    result.link = client.linkStats();
    result.dataStats = client.channelStats(config.channel.c_str());
    result.imuStats = client.channelStats("imu_");
    clientOwner.reset(); // no callback runs after this
    collect();
    result.ok = true;
    // A server that answered nothing (or went away) is told as such: an
    // echo can only mismatch once something came back.
    if (result.bytesSent > 0 && result.bytesEchoed == 0)
        return fail(lost ? lostWhy : "nothing came back on " + config.channel);
    if (!result.echoIntact)
        return fail("the echo of " + config.channel + " or imu_ did not match what was sent");
    if (lost && result.bytesEchoed + result.bytesLostInReconnects < result.bytesSent) return fail(lostWhy);
    return result;
}

} // namespace nalo::tools
