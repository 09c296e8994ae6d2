// Expiring stream sends (QUIC_PARAM_STREAM_NALO_EXPIRING_SEND), client and
// server of our transport on loopback: a send still queued when its age runs
// out is withdrawn whole and completes canceled; one already begun is never
// withdrawn; the peer receives exactly the sends not withdrawn, in order.
#include "tests/support/quic/quicHarness.h"

#include "nalo/quicSendExtensions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace nalo::transport_test {
using namespace nalo::testsupport;
namespace {

// Larger than the server's stream receive window (64 KiB): with the server
// reading nothing, the rest of it and everything behind it waits.
constexpr size_t kHeadBytes = 256 * 1024;
// Ages: one that ran out before anything could be written behind the
// blocked head, and one long enough for the head to begin first.
constexpr uint32_t kExpiredAgeMs = 1;
constexpr uint32_t kBegunAgeMs = 2000;
constexpr uint32_t kFreshAgeMs = NALO_MAX_SEND_AGE_MS;
// Long enough for kBegunAgeMs to pass, bounded all the same.
constexpr std::chrono::milliseconds kWithdrawTimeout{kBegunAgeMs + 10'000};

// The server side of a stream that consumes nothing until it is opened:
// its first RECEIVE takes no bytes, which pauses delivery (and with it the
// stream's flow control) until the test re-enables receiving.
class GatedReader {
public:
    QUIC_STATUS onEvent(TestStream& stream, QUIC_STREAM_EVENT* event)
    {
        if (event->Type != QUIC_STREAM_EVENT_RECEIVE) return QUIC_STATUS_SUCCESS;
        std::lock_guard<std::mutex> lock(mutex_);
        stream_ = stream.handle();
        ++offers_;
        if (!open_) {
            event->RECEIVE.TotalBufferLength = 0;
        } else {
            for (uint32_t i = 0; i < event->RECEIVE.BufferCount; ++i)
                consumed_.append(reinterpret_cast<const char*>(event->RECEIVE.Buffers[i].Buffer),
                                 event->RECEIVE.Buffers[i].Length);
        }
        changed_.notify_all();
        return QUIC_STATUS_SUCCESS;
    }
    bool waitOffered()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kEventTimeout, [this] { return offers_ > 0; });
    }
    void open()
    {
        HQUIC stream = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
            stream = stream_;
        }
        // Nothing offered yet: the first RECEIVE is consumed as it comes.
        if (stream != nullptr) {
            EXPECT_TRUE(QUIC_SUCCEEDED(api()->StreamReceiveSetEnabled(stream, TRUE)));
        }
    }
    // What was consumed once it reached `bytes` (or the timeout passed).
    std::string waitConsumed(size_t bytes)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kEventTimeout, [&] { return consumed_.size() >= bytes; });
        return consumed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    HQUIC stream_ = nullptr;
    size_t offers_ = 0;
    bool open_ = false;
    std::string consumed_;
};

class ExpiringSend : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifndef NALO_TEST_BUILTIN_TRANSPORT
        GTEST_SKIP() << "an extension of the built-in transport";
#endif
        ServerOptions server;
        server.behaviour.peerStreams.hook = [this](TestStream& s, QUIC_STREAM_EVENT* e) {
            return reader_.onEvent(s, e);
        };
        const uint16_t port = h_.startServer(server);
        ASSERT_NE(port, 0);
        client_ = h_.connect(h_.clientConfiguration(), port);
        ASSERT_TRUE(h_.waitConnected(client_)) << describe(h_.log().all());
        stream_ = client_->openStream();
        ASSERT_TRUE(QUIC_SUCCEEDED(stream_->start()));
    }
    bool waitWithdrawn(size_t n)
    {
        return h_.log().waitUntil(
            [&](const std::vector<RecordedEvent>&) { return stream_->withdrawn().size() >= n; },
            kWithdrawTimeout);
    }

    Harness h_;
    GatedReader reader_;
    TestConnection* client_ = nullptr;
    TestStream* stream_ = nullptr;
};

TEST_F(ExpiringSend, OnlyWholeQueuedSendsAreWithdrawnAndThePeerGetsTheRestInOrder)
{
    // The head begins at once and then waits for stream credit, part of it
    // written: its age running out must not withdraw it. The marker, queued
    // behind it with the same age, shows when that age has passed.
    const std::string head = patternBytes(kHeadBytes, 1);
    const std::string marker = "marker: the head's age has passed";
    ASSERT_EQ(stream_->sendExpiring(head, kBegunAgeMs), QUIC_STATUS_PENDING);
    ASSERT_EQ(stream_->sendExpiring(marker, kBegunAgeMs), QUIC_STATUS_PENDING);
    ASSERT_TRUE(reader_.waitOffered()) << "the head never reached the server";

    // Behind the blocked head: expiring frames between plain sends and one
    // expiring send that stays fresh.
    std::vector<std::string> expected{head};
    std::vector<std::string> withdrawn;
    for (uint32_t i = 0; i < 6; ++i) {
        const std::string frame = "frame " + std::to_string(i) + ":" + patternBytes(1000 + i, 10 + i);
        if (i % 2 == 0) {
            ASSERT_EQ(stream_->sendExpiring(frame, kExpiredAgeMs), QUIC_STATUS_PENDING);
            withdrawn.push_back(frame);
        } else {
            ASSERT_EQ(stream_->send(frame), QUIC_STATUS_PENDING);
            expected.push_back(frame);
        }
    }
    const std::string tail = "tail: fresh until long after the test";
    ASSERT_EQ(stream_->sendExpiring(tail, kFreshAgeMs), QUIC_STATUS_PENDING);
    expected.push_back(tail);
    withdrawn.push_back(marker);

    ASSERT_TRUE(waitWithdrawn(withdrawn.size())) << describe(h_.log().of(stream_));
    // Named by their text before the colon, the head by its name: a
    // failure prints short lines, not the head's quarter megabyte.
    const auto labels = [&head](std::vector<std::string> payloads) {
        for (auto& p : payloads) p = p == head ? "head" : p.substr(0, p.find(':'));
        std::sort(payloads.begin(), payloads.end());
        return payloads;
    };
    EXPECT_EQ(labels(stream_->withdrawn()), labels(withdrawn));
    EXPECT_EQ(stream_->sendsCanceled(), withdrawn.size());

    reader_.open();
    ASSERT_EQ(stream_->shutdown(QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL), QUIC_STATUS_PENDING);
    std::string joined;
    for (const auto& part : expected) joined += part;
    const std::string consumed = reader_.waitConsumed(joined.size());
    EXPECT_EQ(consumed.size(), joined.size());
    EXPECT_TRUE(consumed == joined) << "the peer's bytes differ from the sends not withdrawn, in order";

    ASSERT_TRUE(h_.log().waitFor(stream_, QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE))
        << describe(h_.log().of(stream_));
    EXPECT_TRUE(h_.log().first(stream_, QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE).graceful);
    EXPECT_EQ(stream_->sendsCompleted(), stream_->sendsAccepted());
    EXPECT_EQ(stream_->withdrawn().size(), withdrawn.size()) << "a send past the queue was withdrawn";
}

struct RefusedCase {
    const char* name;
    QUIC_SEND_FLAGS flags;
    uint32_t maxAgeMs;
    uint32_t valueLength; // 0: sizeof(NALO_EXPIRING_SEND)
};

// Names the case in test output (and keeps CTest names stable).
void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExpiringSendRefusal : public ExpiringSend, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ExpiringSendRefusal, IsRefusedAndNothingIsSent)
{
    const RefusedCase& c = GetParam();
    QUIC_BUFFER buffer{4, reinterpret_cast<uint8_t*>(const_cast<char*>("late"))};
    NALO_EXPIRING_SEND send{};
    send.Buffers = &buffer;
    send.BufferCount = 1;
    send.Flags = c.flags;
    send.MaxAgeMs = c.maxAgeMs;
    const uint32_t length = c.valueLength == 0 ? uint32_t(sizeof(send)) : c.valueLength;
    EXPECT_EQ(api()->SetParam(stream_->handle(), QUIC_PARAM_STREAM_NALO_EXPIRING_SEND, length, &send),
              QUIC_STATUS_INVALID_PARAMETER);
    // The stream is untouched: a plain send after it arrives as the first bytes.
    reader_.open();
    ASSERT_EQ(stream_->send("first"), QUIC_STATUS_PENDING);
    ASSERT_TRUE(reader_.waitOffered());
    ASSERT_TRUE(h_.log().waitFor(stream_, QUIC_STREAM_EVENT_SEND_COMPLETE));
    EXPECT_EQ(reader_.waitConsumed(5), "first");
}

INSTANTIATE_TEST_SUITE_P(Transport, ExpiringSendRefusal,
                         ::testing::Values(RefusedCase{"Fin", QUIC_SEND_FLAG_FIN, 100, 0},
                                           RefusedCase{"NoAge", QUIC_SEND_FLAG_NONE, 0, 0},
                                           RefusedCase{"AgePastTheLongest", QUIC_SEND_FLAG_NONE,
                                                       NALO_MAX_SEND_AGE_MS + 1, 0},
                                           RefusedCase{"ShortValue", QUIC_SEND_FLAG_NONE, 100,
                                                       uint32_t(sizeof(NALO_EXPIRING_SEND) - 1)}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace nalo::transport_test
