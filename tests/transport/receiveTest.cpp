// Receive-side contract: pended receives completed later from an app thread
// (whole, or half at a time), and partial consumes that pause delivery until
// receive is re-enabled. Data
// must arrive whole and in order either way, across flow-control windows.
#include "tests/support/quic/quicHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace nalo::transport_test {
using namespace nalo::testsupport;
namespace {

// Several default stream windows, so a stalled consumer would stall the peer.
constexpr size_t kBytes = 300000;
// Bytes a partial consumer takes from each indication.
constexpr uint64_t kSlice = 1000;

// What the RECEIVE handler saw, shared with the test thread.
struct ReceiveProbe {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint64_t> offered; // TotalBufferLength of each non-empty indication
    std::string consumed;
    std::string pended; // the bytes of the indication pended last
    size_t offsetMismatches = 0;

    // Copies the first `n` offered bytes of the event, in order, to `to`.
    void take(const QUIC_STREAM_EVENT* event, uint64_t n, std::string& to)
    {
        if (event->RECEIVE.AbsoluteOffset != consumed.size()) ++offsetMismatches;
        for (uint32_t i = 0; i < event->RECEIVE.BufferCount && n > 0; ++i) {
            const QUIC_BUFFER& b = event->RECEIVE.Buffers[i];
            const uint64_t part = std::min<uint64_t>(n, b.Length);
            to.append(reinterpret_cast<const char*>(b.Buffer), part);
            n -= part;
        }
    }
    // Consumes the first `n` bytes of the pended indication (test thread).
    void consumePended(uint64_t n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        consumed.append(pended, 0, n);
    }
    // Waits for indication number `index` (0-based); its length, or nullopt.
    std::optional<uint64_t> waitOffer(size_t index)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, kEventTimeout, [&] { return offered.size() > index; }))
            return std::nullopt;
        return offered[index];
    }
    size_t offerCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return offered.size();
    }
    size_t consumedBytes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return consumed.size();
    }
};

enum class Mode {
    PendThenComplete,     // pend each indication, complete it whole from the test thread
    PendThenCompleteHalf, // pend, complete half of it, re-enable: the rest is offered again
    PartialThenReenable,  // take at most kSlice inline, re-enable from the test thread
};

struct ReceiveCase {
    const char* name;
    Mode mode;
};
// Names the case in test output (and keeps CTest names stable).
void PrintTo(const ReceiveCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReceiveModes : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(ReceiveModes, DataArrivesWholeAndInOrder)
{
    Harness h;
    ServerOptions server;
    server.behaviour.peerStreams.echo = true;
    const uint16_t port = h.startServer(server);
    TestConnection* client = h.connect(h.clientConfiguration(), port);
    ASSERT_TRUE(h.waitConnected(client));

    ReceiveProbe probe;
    const Mode mode = GetParam().mode;
    StreamBehaviour behaviour;
    behaviour.hook = [&probe, mode](TestStream&, QUIC_STREAM_EVENT* event) -> QUIC_STATUS {
        if (event->Type != QUIC_STREAM_EVENT_RECEIVE || event->RECEIVE.TotalBufferLength == 0) {
            return QUIC_STATUS_SUCCESS;
        }
        std::lock_guard<std::mutex> lock(probe.mutex);
        const uint64_t offered = event->RECEIVE.TotalBufferLength;
        probe.offered.push_back(offered);
        probe.changed.notify_all();
        if (mode == Mode::PendThenComplete) {
            probe.take(event, offered, probe.consumed); // the bytes stay valid until ReceiveComplete
            return QUIC_STATUS_PENDING;
        }
        if (mode == Mode::PendThenCompleteHalf) {
            probe.pended.clear();
            probe.take(event, offered, probe.pended);
            return QUIC_STATUS_PENDING;
        }
        const uint64_t n = std::min(offered, kSlice);
        probe.take(event, n, probe.consumed);
        event->RECEIVE.TotalBufferLength = n;
        return QUIC_STATUS_SUCCESS;
    };
    TestStream* stream = client->openStream(behaviour);
    ASSERT_TRUE(QUIC_SUCCEEDED(stream->start()));
    const std::string payload = patternBytes(kBytes, 11);
    ASSERT_EQ(stream->send(payload, QUIC_SEND_FLAG_FIN), QUIC_STATUS_PENDING);

    // A pended indication's bytes are taken when it is offered, but it is
    // only done once the test completes it: counting taken bytes would end
    // the loop with the last indication still pended, and the stream would
    // never finish.
    uint64_t completedBytes = 0;
    auto allHandled = [&] {
        return (mode == Mode::PendThenComplete ? completedBytes : probe.consumedBytes()) >= kBytes;
    };
    for (size_t handled = 0; !allHandled(); ++handled) {
        const std::optional<uint64_t> offered = probe.waitOffer(handled);
        ASSERT_TRUE(offered.has_value())
            << "no indication " << handled << " after " << probe.consumedBytes() << " bytes";
        // A pended indication, or one consumed only in part, stops delivery
        // until it is completed or receive is re-enabled: nothing new comes
        // meanwhile. One consumed whole inline leaves receive enabled, so the
        // next may already be here.
        const bool deliveryPaused = mode != Mode::PartialThenReenable || *offered > kSlice;
        if (deliveryPaused) {
            EXPECT_EQ(probe.offerCount(), handled + 1);
        }
        if (mode == Mode::PendThenComplete) {
            api()->StreamReceiveComplete(stream->handle(), *offered);
            completedBytes += *offered;
        } else if (mode == Mode::PendThenCompleteHalf) {
            const uint64_t half = std::max<uint64_t>(1, *offered / 2);
            probe.consumePended(half);
            api()->StreamReceiveComplete(stream->handle(), half);
            // Once the last byte is taken the stream may finish (and its
            // handle close) at once: only re-enable while bytes remain.
            if (probe.consumedBytes() < kBytes) {
                EXPECT_TRUE(QUIC_SUCCEEDED(api()->StreamReceiveSetEnabled(stream->handle(), TRUE)));
            }
        } else if (*offered > kSlice) {
            EXPECT_TRUE(QUIC_SUCCEEDED(api()->StreamReceiveSetEnabled(stream->handle(), TRUE)));
        }
    }
    ASSERT_TRUE(h.log().waitFor(stream, QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE)) << describe(h.log().of(stream));
    std::lock_guard<std::mutex> lock(probe.mutex);
    EXPECT_TRUE(probe.consumed == payload) << "consumed bytes differ from what was sent";
    EXPECT_EQ(probe.offsetMismatches, 0u);
    EXPECT_EQ(stream->sendsCompleted(), 1u);
    if (mode == Mode::PartialThenReenable) {
        // The partial path really ran: some indication offered more than a slice.
        EXPECT_TRUE(
            std::any_of(probe.offered.begin(), probe.offered.end(), [](uint64_t n) { return n > kSlice; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Transport, ReceiveModes,
                         ::testing::Values(ReceiveCase{"PendThenComplete", Mode::PendThenComplete},
                                           ReceiveCase{"PendThenCompleteHalf", Mode::PendThenCompleteHalf},
                                           ReceiveCase{"PartialThenReenable", Mode::PartialThenReenable}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace nalo::transport_test
