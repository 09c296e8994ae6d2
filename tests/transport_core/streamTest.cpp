// Streams over loopback against the echo server.
#include "tests/transport_core/loopbackFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

using namespace transport_test;

namespace {

// Records a client stream's events; optionally pends RECEIVEs.
struct StreamRecorder {
    // Guards the fields written by the callback. Tests hold it to read them once a wait has
    // returned.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<QUIC_STREAM_EVENT_TYPE> events;
    std::vector<uint8_t> received;
    int sendCompletes = 0;
    // A canceled send is counted in sendCompletes as well, so this is a subset of it.
    int canceledSends = 0;
    bool shutdownComplete = false;
    // Read by the callback without the lock, so it has to be set before the stream is opened.
    bool closeInShutdownComplete = false;
    // Means that no START_COMPLETE has arrived yet. Zero would not do, because it is a valid
    // stream ID.
    uint64_t id = UINT64_MAX;

    static QUIC_STATUS QUIC_API onEvent(HQUIC stream, void* ctx, QUIC_STREAM_EVENT* ev)
    {
        auto* self = static_cast<StreamRecorder*>(ctx);
        // Close first, then record and notify under the lock: once the
        // waiter sees the final event it may destroy the recorder.
        if (ev->Type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE && self->closeInShutdownComplete)
            api()->StreamClose(stream);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->events.push_back(ev->Type);
            switch (ev->Type) {
            case QUIC_STREAM_EVENT_START_COMPLETE: self->id = ev->START_COMPLETE.ID; break;
            case QUIC_STREAM_EVENT_RECEIVE:
                for (uint32_t i = 0; i < ev->RECEIVE.BufferCount; ++i)
                    self->received.insert(self->received.end(), ev->RECEIVE.Buffers[i].Buffer,
                                          ev->RECEIVE.Buffers[i].Buffer + ev->RECEIVE.Buffers[i].Length);
                break;
            case QUIC_STREAM_EVENT_SEND_COMPLETE:
                ++self->sendCompletes;
                if (ev->SEND_COMPLETE.Canceled) ++self->canceledSends;
                break;
            case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE: self->shutdownComplete = true; break;
            default: break;
            }
            self->cv.notify_all();
        }
        // For a RECEIVE, success tells the transport that all the bytes were consumed, which is
        // why they are copied above.
        return QUIC_STATUS_SUCCESS;
    }

    // The predicate runs with the mutex held and must not lock it again. Returns false if it is
    // still unmet after kWait.
    bool waitFor(const std::function<bool()>& pred)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kWait, pred);
    }
};

// The i / 251 term keeps the bytes from repeating every 256. Index 0 gives 0, but index 256 gives
// 1792 + 1, which is 1 as a byte. Index 16384 gives 65, so swapping the first two 16 KiB chunks of
// the echo test would show up in the comparison.
std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + i / 251);
    return v;
}

// Gives each test its own echo server and a client that is already connected. The client is held
// by pointer because it can be built only once the server's CA file is known.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClientOptions co;
        co.caFile = server_.caFile();
        client_ = std::make_unique<RecordingClient>(co);
        // A fatal failure in SetUp makes the framework skip the test body, so the tests can rely
        // on a live connection.
        ASSERT_EQ(client_->start("127.0.0.1", server_.port()), QUIC_STATUS_PENDING);
        ASSERT_TRUE(client_->waitConnected());
    }

    // Declared before client_, so it is destroyed after it and is still running when the client
    // closes.
    EchoServer server_;
    std::unique_ptr<RecordingClient> client_;
};

TEST_F(StreamTest, EchoOfManySendsArrivesIntactWithOneCompletionEach)
{
    StreamRecorder rec;
    HQUIC stream = nullptr;
    ASSERT_EQ(api()->StreamOpen(client_->connection(), QUIC_STREAM_OPEN_FLAG_NONE, StreamRecorder::onEvent,
                                &rec, &stream),
              QUIC_STATUS_SUCCESS);
    // 1 MiB in chunks of 16 KiB makes 64 sends.
    const auto data = pattern(1 << 20);
    constexpr size_t kChunk = 16 * 1024;
    std::vector<QUIC_BUFFER> bufs;
    for (size_t off = 0; off < data.size(); off += kChunk)
        bufs.push_back(
            QUIC_BUFFER{uint32_t(std::min(kChunk, data.size() - off)), (uint8_t*)data.data() + off});
    for (size_t i = 0; i < bufs.size(); ++i) {
        // The first send also starts the stream and the last one, index 63, carries FIN, so no
        // separate start or shutdown call is needed.
        QUIC_SEND_FLAGS flags = i == 0 ? QUIC_SEND_FLAG_START : QUIC_SEND_FLAG_NONE;
        if (i + 1 == bufs.size()) flags |= QUIC_SEND_FLAG_FIN;
        ASSERT_EQ(api()->StreamSend(stream, &bufs[i], 1, flags, nullptr), QUIC_STATUS_PENDING);
    }
    // After FIN, further sends are refused.
    EXPECT_EQ(api()->StreamSend(stream, &bufs[0], 1, QUIC_SEND_FLAG_NONE, nullptr),
              QUIC_STATUS_INVALID_STATE);
    ASSERT_TRUE(rec.waitFor([&] { return rec.shutdownComplete; }));
    std::lock_guard<std::mutex> lock(rec.mutex);
    EXPECT_EQ(rec.received, data);
    // 64 completions: the send refused after FIN must not add another.
    EXPECT_EQ(rec.sendCompletes, int(bufs.size()));
    EXPECT_EQ(rec.canceledSends, 0);
    EXPECT_EQ(rec.events.front(), QUIC_STREAM_EVENT_START_COMPLETE);
    EXPECT_EQ(rec.events.back(), QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE);
    // The first bidirectional stream that a client opens has ID 0.
    EXPECT_EQ(rec.id, 0u);
    auto peerShutdown = std::find(rec.events.begin(), rec.events.end(), QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN);
    ASSERT_NE(peerShutdown, rec.events.end());
    // Searches from the peer's end-of-send event onwards: no data may be reported after it.
    EXPECT_EQ(std::find(peerShutdown, rec.events.end(), QUIC_STREAM_EVENT_RECEIVE), rec.events.end());
    // The recorder's lock is still held here. SHUTDOWN_COMPLETE was the stream's last event, so
    // closing raises no callback that would need it.
    api()->StreamClose(stream);
}

TEST_F(StreamTest, ManyConcurrentStreamsEachEchoed)
{
    // Stays below the 100 streams that the server allows a peer by default.
    constexpr int kStreams = 50;
    std::vector<std::unique_ptr<StreamRecorder>> recs;
    std::vector<HQUIC> streams;
    std::vector<std::vector<uint8_t>> payloads;
    for (int i = 0; i < kStreams; ++i) {
        // Allocated one by one because the address is the callback's context and must not change
        // as the vector grows.
        recs.push_back(std::make_unique<StreamRecorder>());
        // The lengths run from 1000 to 2813 and all differ, so data delivered to the wrong stream
        // fails the comparison.
        payloads.push_back(pattern(1000 + i * 37));
    }
    for (int i = 0; i < kStreams; ++i) {
        HQUIC s = nullptr;
        ASSERT_EQ(api()->StreamOpen(client_->connection(), QUIC_STREAM_OPEN_FLAG_NONE,
                                    StreamRecorder::onEvent, recs[i].get(), &s),
                  QUIC_STATUS_SUCCESS);
        ASSERT_EQ(api()->StreamStart(s, QUIC_STREAM_START_FLAG_NONE), QUIC_STATUS_PENDING);
        QUIC_BUFFER b{uint32_t(payloads[i].size()), payloads[i].data()};
        ASSERT_EQ(api()->StreamSend(s, &b, 1, QUIC_SEND_FLAG_FIN, nullptr), QUIC_STATUS_PENDING);
        streams.push_back(s);
    }
    // Waiting begins only after all streams have been started, which lets them overlap.
    for (int i = 0; i < kStreams; ++i) {
        ASSERT_TRUE(recs[i]->waitFor([&] { return recs[i]->shutdownComplete; })) << "stream " << i;
        std::lock_guard<std::mutex> lock(recs[i]->mutex);
        EXPECT_EQ(recs[i]->received, payloads[i]);
        EXPECT_EQ(recs[i]->sendCompletes, 1);
    }
    for (HQUIC s : streams) api()->StreamClose(s);
}

TEST_F(StreamTest, AbortSendCancelsAndStreamClosesFromCallback)
{
    StreamRecorder rec;
    // The callback closes the stream, so the test must not call StreamClose itself or use the
    // handle after the final wait.
    rec.closeInShutdownComplete = true;
    HQUIC stream = nullptr;
    ASSERT_EQ(api()->StreamOpen(client_->connection(), QUIC_STREAM_OPEN_FLAG_NONE, StreamRecorder::onEvent,
                                &rec, &stream),
              QUIC_STATUS_SUCCESS);
    ASSERT_EQ(api()->StreamStart(stream, QUIC_STREAM_START_FLAG_NONE), QUIC_STATUS_PENDING);
    // Waits for the first event so that the abort hits a stream whose start has been processed.
    ASSERT_TRUE(rec.waitFor([&] { return !rec.events.empty(); }));
    // ABORT covers both directions, which IMMEDIATE requires. Together they end the stream without
    // waiting for the peer to acknowledge; 7 is the application's error code.
    EXPECT_EQ(api()->StreamShutdown(stream,
                                    QUIC_STREAM_SHUTDOWN_FLAG_ABORT | QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE, 7),
              QUIC_STATUS_PENDING);
    ASSERT_TRUE(rec.waitFor([&] { return rec.shutdownComplete; }));
    std::lock_guard<std::mutex> lock(rec.mutex);
    EXPECT_EQ(rec.events.back(), QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE);
}

// Takes RECEIVEs asynchronously: pends each one, the test thread completes it.
struct PendingReceiver : StreamRecorder {
    uint64_t pendingBytes = 0;
    bool pending = false;
    // The test thread reads this copy and never touches the transport's buffers.
    std::vector<uint8_t> pendingCopy;

    // Hides the base callback of the same name, so a test must pass this one to StreamOpen. Data
    // that is pended goes into pendingCopy and not into received.
    static QUIC_STATUS QUIC_API onEvent(HQUIC stream, void* ctx, QUIC_STREAM_EVENT* ev)
    {
        auto* self = static_cast<PendingReceiver*>(ctx);
        // Handed on before the lock is taken, because the base callback locks the same mutex. An
        // empty RECEIVE has nothing to complete later, so it takes this path too.
        if (ev->Type != QUIC_STREAM_EVENT_RECEIVE || ev->RECEIVE.TotalBufferLength == 0)
            return StreamRecorder::onEvent(stream, ctx, ev);
        std::lock_guard<std::mutex> lock(self->mutex);
        EXPECT_FALSE(self->pending) << "a new RECEIVE while one is pending";
        self->pending = true;
        self->pendingBytes = ev->RECEIVE.TotalBufferLength;
        self->pendingCopy.clear();
        for (uint32_t i = 0; i < ev->RECEIVE.BufferCount; ++i)
            self->pendingCopy.insert(self->pendingCopy.end(), ev->RECEIVE.Buffers[i].Buffer,
                                     ev->RECEIVE.Buffers[i].Buffer + ev->RECEIVE.Buffers[i].Length);
        self->cv.notify_all();
        // Keeps the data outstanding until the test calls StreamReceiveComplete; no further
        // RECEIVE should arrive before that.
        return QUIC_STATUS_PENDING;
    }
};

TEST_F(StreamTest, PendingReceiveCompletedInPartsGetsEverythingInOrder)
{
    PendingReceiver rec;
    HQUIC stream = nullptr;
    ASSERT_EQ(api()->StreamOpen(client_->connection(), QUIC_STREAM_OPEN_FLAG_NONE, PendingReceiver::onEvent,
                                &rec, &stream),
              QUIC_STATUS_SUCCESS);
    const auto data = pattern(200 * 1024); // beyond one stream window: needs our credit
    QUIC_BUFFER b{uint32_t(data.size()), (uint8_t*)data.data()};
    ASSERT_EQ(api()->StreamSend(stream, &b, 1, QUIC_SEND_FLAG_START | QUIC_SEND_FLAG_FIN, nullptr),
              QUIC_STATUS_PENDING);
    std::vector<uint8_t> got;
    while (got.size() < data.size()) {
        ASSERT_TRUE(rec.waitFor([&] { return rec.pending; })) << "stalled at " << got.size();
        // Declared outside the block because it is needed after the lock is released. An offer of
        // 5 bytes is taken as 2, then the remaining 3 as 1, 2 as 1 and 1 as 1. Without the
        // minimum, the last step would take 1 / 2 = 0 and the loop would make no progress.
        uint64_t take;
        {
            std::lock_guard<std::mutex> lock(rec.mutex);
            // Consume half (at least one byte): the rest must be offered again.
            take = std::max<uint64_t>(1, rec.pendingBytes / 2);
            got.insert(got.end(), rec.pendingCopy.begin(), rec.pendingCopy.begin() + take);
            // Cleared before the completion call, because the next RECEIVE can arrive on another
            // thread straight after it and expects the flag to be off.
            rec.pending = false;
        }
        api()->StreamReceiveComplete(stream, take);
        // Taking less than was offered pauses receive events, so they have to be switched on again
        // for the remainder to be delivered.
        api()->StreamReceiveSetEnabled(stream, TRUE);
    }
    EXPECT_EQ(got, data);
    // The end of the stream is not pended: it goes through the base callback, which sets this
    // flag.
    ASSERT_TRUE(rec.waitFor([&] { return rec.shutdownComplete; }));
    api()->StreamClose(stream);
}

TEST_F(StreamTest, SendsOnNeverStartedStreamCompleteCanceledAtClose)
{
    StreamRecorder rec;
    HQUIC stream = nullptr;
    ASSERT_EQ(api()->StreamOpen(client_->connection(), QUIC_STREAM_OPEN_FLAG_NONE, StreamRecorder::onEvent,
                                &rec, &stream),
              QUIC_STATUS_SUCCESS);
    uint8_t byte = 1;
    QUIC_BUFFER b{1, &byte};
    // The send is accepted and queued although the stream has not started and no START flag is
    // given.
    ASSERT_EQ(api()->StreamSend(stream, &b, 1, QUIC_SEND_FLAG_NONE, nullptr), QUIC_STATUS_PENDING);
    api()->StreamClose(stream); // blocks; the send's completion comes from inside
    // Locked only after the close, since the completion callback that runs inside it takes this
    // mutex.
    std::lock_guard<std::mutex> lock(rec.mutex);
    EXPECT_EQ(rec.sendCompletes, 1);
    EXPECT_EQ(rec.canceledSends, 1);
}

TEST_F(StreamTest, ShutdownFlagValidation)
{
    StreamRecorder rec;
    HQUIC stream = nullptr;
    ASSERT_EQ(api()->StreamOpen(client_->connection(), QUIC_STREAM_OPEN_FLAG_NONE, StreamRecorder::onEvent,
                                &rec, &stream),
              QUIC_STATUS_SUCCESS);
    // Without flags the call names neither a direction nor a way to shut down.
    EXPECT_EQ(api()->StreamShutdown(stream, QUIC_STREAM_SHUTDOWN_FLAG_NONE, 0),
              QUIC_STATUS_INVALID_PARAMETER);
    // Graceful and abort contradict each other for the same sending direction.
    EXPECT_EQ(api()->StreamShutdown(
                  stream, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL | QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND, 0),
              QUIC_STATUS_INVALID_PARAMETER);
    // IMMEDIATE is valid only when both directions are aborted, and here just the sending side is.
    EXPECT_EQ(api()->StreamShutdown(
                  stream, QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND | QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE, 0),
              QUIC_STATUS_INVALID_PARAMETER);
    // Also shows that the rejected shutdowns left the stream untouched, as it can still be
    // started, though only once.
    EXPECT_EQ(api()->StreamStart(stream, QUIC_STREAM_START_FLAG_NONE), QUIC_STATUS_PENDING);
    EXPECT_EQ(api()->StreamStart(stream, QUIC_STREAM_START_FLAG_NONE), QUIC_STATUS_INVALID_STATE);
    // The recorder is declared earlier and outlives this call, so events delivered during the
    // close still have a valid target.
    api()->StreamClose(stream);
}

} // namespace
