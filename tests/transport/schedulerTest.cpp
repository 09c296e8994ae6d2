// The sender's stream scheduler: a stream that always has data must not hold
// the connection to itself, and a higher QUIC_PARAM_STREAM_PRIORITY is served
// first. Progress is read at the receiver when one stream completes; the
// receive windows are large enough that flow control never pauses a sender,
// so only the scheduler decides the order.
#include "tests/support/quic/quicHarness.h"

#include <gtest/gtest.h>

#include <map>

namespace nalo::transport_test {
using namespace nalo::testsupport;
namespace {

constexpr uint32_t kLargeWindow = 32 * 1024 * 1024;

// Bytes each server-side stream received, and every stream's totals at the
// moment a given stream got its first and its last byte. Server callbacks of
// one connection run on one worker, so the snapshots are consistent. Reading
// the other streams' progress between the two snapshots leaves out the head
// start a stream opened earlier had, which depends on the machine's speed.
class ProgressProbe {
public:
    // RECEIVE hook: the first byte of a stream names it.
    void onReceive(const QUIC_STREAM_EVENT* event, HQUIC stream)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (event->RECEIVE.AbsoluteOffset == 0 && event->RECEIVE.BufferCount > 0 &&
            event->RECEIVE.Buffers[0].Length > 0) {
            names_[stream] = char(event->RECEIVE.Buffers[0].Buffer[0]);
            firstBytes_[names_[stream]] = received_;
        }
        const char name = names_[stream];
        received_[name] += event->RECEIVE.TotalBufferLength;
        auto target = targets_.find(name);
        if (target != targets_.end() && received_[name] >= target->second && !snapshots_.count(name)) {
            snapshots_[name] = received_;
            done_.notify_all();
        }
    }
    void expect(char name, uint64_t bytes) { targets_[name] = bytes; }
    // What every stream had received when `name` completed; empty on timeout.
    std::map<char, uint64_t> waitComplete(char name)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait_for(lock, std::chrono::seconds(20), [&] { return snapshots_.count(name) > 0; });
        return snapshots_.count(name) ? snapshots_[name] : std::map<char, uint64_t>{};
    }
    // Bytes `other` received from the first to the last byte of `name`; call
    // after waitComplete(name) succeeded.
    uint64_t receivedWhileRunning(char name, char other)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& atStart = firstBytes_[name];
        auto& atEnd = snapshots_[name];
        const uint64_t before = atStart.count(other) ? atStart.at(other) : 0;
        const uint64_t after = atEnd.count(other) ? atEnd.at(other) : 0;
        return after - before;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::map<HQUIC, char> names_;
    std::map<char, uint64_t> received_;
    std::map<char, uint64_t> targets_;
    std::map<char, std::map<char, uint64_t>> firstBytes_;
    std::map<char, std::map<char, uint64_t>> snapshots_;
};

// A server whose windows never block the client and whose streams report
// their progress to the probe.
uint16_t startProbedServer(Harness& h, ProgressProbe& probe)
{
    ServerOptions server;
    server.settings.value.IsSet.StreamRecvWindowDefault = 1;
    server.settings.value.StreamRecvWindowDefault = kLargeWindow;
    server.settings.value.IsSet.ConnFlowControlWindow = 1;
    server.settings.value.ConnFlowControlWindow = kLargeWindow;
    server.behaviour.peerStreams.hook = [&probe](TestStream& s, QUIC_STREAM_EVENT* e) {
        if (e->Type == QUIC_STREAM_EVENT_RECEIVE) probe.onReceive(e, s.handle());
        return QUIC_STATUS_SUCCESS;
    };
    return h.startServer(server);
}

TestStream* startStream(TestConnection* client, uint16_t priority)
{
    TestStream* s = client->openStream();
    if (priority != 0x7FFF) {
        EXPECT_EQ(api()->SetParam(s->handle(), QUIC_PARAM_STREAM_PRIORITY, sizeof(priority), &priority),
                  QUIC_STATUS_SUCCESS);
    }
    EXPECT_TRUE(QUIC_SUCCEEDED(s->start()));
    return s;
}

TEST(Scheduler, NeverBlockedBulkStreamDoesNotStarveASmallOne)
{
    constexpr uint64_t kBulk = 8 * 1024 * 1024;
    constexpr uint64_t kSmall = 2000;
    Harness h;
    ProgressProbe probe;
    const uint16_t port = startProbedServer(h, probe);
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));
    probe.expect('b', kBulk);
    probe.expect('s', kSmall);

    TestStream* bulk = startStream(client, 0x7FFF);
    ASSERT_EQ(bulk->send(std::string(kBulk, 'b')), QUIC_STATUS_PENDING);
    TestStream* small = startStream(client, 0x7FFF);
    ASSERT_EQ(small->send(std::string(kSmall, 's')), QUIC_STATUS_PENDING);

    const auto atSmallDone = probe.waitComplete('s');
    ASSERT_FALSE(atSmallDone.empty()) << "the small stream's data never arrived";
    // Same priority, round robin per packet: once the small stream is on the
    // wire it is done within a few packets, while the bulk one is still
    // sending (a starving scheduler would deliver the rest of the bulk first).
    EXPECT_LT(atSmallDone.count('b') ? atSmallDone.at('b') : 0, kBulk);
    EXPECT_LT(probe.receivedWhileRunning('s', 'b'), kBulk / 2);
    EXPECT_FALSE(probe.waitComplete('b').empty());
}

TEST(Scheduler, HigherPriorityStreamIsServedFirst)
{
    constexpr uint64_t kLow = 8 * 1024 * 1024;
    constexpr uint64_t kHigh = 4 * 1024 * 1024;
    Harness h;
    ProgressProbe probe;
    const uint16_t port = startProbedServer(h, probe);
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));
    probe.expect('l', kLow);
    probe.expect('h', kHigh);

    TestStream* low = startStream(client, 0x7FFF);
    ASSERT_EQ(low->send(std::string(kLow, 'l')), QUIC_STATUS_PENDING);
    TestStream* high = startStream(client, 0x9000);
    uint16_t readBack = 0;
    uint32_t len = sizeof(readBack);
    ASSERT_EQ(api()->GetParam(high->handle(), QUIC_PARAM_STREAM_PRIORITY, &len, &readBack),
              QUIC_STATUS_SUCCESS);
    EXPECT_EQ(readBack, 0x9000);
    ASSERT_EQ(high->send(std::string(kHigh, 'h')), QUIC_STATUS_PENDING);

    const auto atHighDone = probe.waitComplete('h');
    ASSERT_FALSE(atHighDone.empty()) << "the high-priority stream never completed";
    // Equal shares would have given the low stream about as much as the
    // high one while both were sending; strict priority gives it (almost)
    // nothing once the high stream's data is on the wire.
    EXPECT_LT(atHighDone.count('l') ? atHighDone.at('l') : 0, kLow);
    EXPECT_LT(probe.receivedWhileRunning('h', 'l'), kHigh / 2);
    EXPECT_FALSE(probe.waitComplete('l').empty());
}

} // namespace
} // namespace nalo::transport_test
