// Fuzzes the media server's reading of a stream's first bytes: the channel
// announcement ("vid_", "imu_", ...) or a per-send stream's payload, arriving
// in pieces of any size, then the client's FIN or abort. The server's
// connection and stream objects run for real against a recording API table,
// so the test sees exactly what they would hand the transport.
//
// What must hold for any input: the echo is the stream's bytes minus a
// channel name at its start, byte for byte; a FIN is answered with one FIN;
// every send block comes back (completed, or released at the last event).
//
// Input: [mode (1 byte)][stream bytes]. The mode picks the piece sizes, how
// the stream ends (FIN, abort, or the connection going away) and whether the
// transport completes the echo sends before that.

#include "echoConnection.h"
#include "echoStream.h"
#include "serverShared.h"

#include <msquic.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "mediaStreamFuzz: %s\n", what);
        std::abort();
    }
}

// What the server objects handed to the "transport" during one input.
struct Recorder {
    QUIC_STREAM_CALLBACK_HANDLER streamHandler = nullptr;
    void* streamContext = nullptr;
    std::string echoed;
    std::vector<void*> pendingSends; // client contexts not yet completed
    int fins = 0;
    int shutdowns = 0;
    int streamCloses = 0;
    int connectionCloses = 0;
};
Recorder rec;

// Distinct non-null handles; the fake table never dereferences them.
HQUIC const kConnection = reinterpret_cast<HQUIC>(uintptr_t(0x1000));
HQUIC const kStream = reinterpret_cast<HQUIC>(uintptr_t(0x2000));

void QUIC_API fakeSetCallbackHandler(HQUIC handle, void* handler, void* context)
{
    if (handle != kStream) return;
    rec.streamHandler = reinterpret_cast<QUIC_STREAM_CALLBACK_HANDLER>(handler);
    rec.streamContext = context;
}

QUIC_STATUS QUIC_API fakeStreamSend(HQUIC stream, const QUIC_BUFFER* buffers, uint32_t count,
                                    QUIC_SEND_FLAGS flags, void* context)
{
    check(stream == kStream, "send on an unknown stream");
    for (uint32_t i = 0; i < count; ++i)
        rec.echoed.append(reinterpret_cast<const char*>(buffers[i].Buffer), buffers[i].Length);
    if (flags & QUIC_SEND_FLAG_FIN) ++rec.fins;
    if (context != nullptr) rec.pendingSends.push_back(context);
    return QUIC_STATUS_PENDING;
}

QUIC_STATUS QUIC_API fakeStreamShutdown(HQUIC, QUIC_STREAM_SHUTDOWN_FLAGS, QUIC_UINT62)
{
    ++rec.shutdowns;
    return QUIC_STATUS_PENDING;
}

void QUIC_API fakeStreamClose(HQUIC stream)
{
    check(stream == kStream, "close of an unknown stream");
    ++rec.streamCloses;
}

void QUIC_API fakeConnectionClose(HQUIC connection)
{
    check(connection == kConnection, "close of an unknown connection");
    ++rec.connectionCloses;
}

// The "imu_" echo raises its stream's priority; nothing else is set.
QUIC_STATUS QUIC_API fakeSetParam(HQUIC handle, uint32_t param, uint32_t length, const void* value)
{
    check(handle == kStream, "parameter set on an unknown handle");
    check(param == QUIC_PARAM_STREAM_PRIORITY && length == sizeof(uint16_t) && value != nullptr,
          "an unexpected parameter");
    return QUIC_STATUS_SUCCESS;
}

QUIC_API_TABLE makeTable()
{
    QUIC_API_TABLE table{};
    table.SetCallbackHandler = fakeSetCallbackHandler;
    table.SetParam = fakeSetParam;
    table.StreamSend = fakeStreamSend;
    table.StreamShutdown = fakeStreamShutdown;
    table.StreamClose = fakeStreamClose;
    table.ConnectionClose = fakeConnectionClose;
    return table;
}

void streamEvent(QUIC_STREAM_EVENT& event)
{
    check(rec.streamHandler != nullptr, "no stream handler installed");
    rec.streamHandler(kStream, rec.streamContext, &event);
}

void completeSends()
{
    for (void* context : rec.pendingSends) {
        QUIC_STREAM_EVENT event{};
        event.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
        event.SEND_COMPLETE.ClientContext = context;
        streamEvent(event);
    }
    rec.pendingSends.clear();
}

bool isChannelName(const std::string& head)
{
    static const char* const names[] = {"vid_", "imu_", "colr", "dpth", "occ_"};
    for (const char* name : names)
        if (head == name) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    static const QUIC_API_TABLE table = makeTable();
    nalo::tools::ServerShared shared;
    shared.api = &table;
    rec = Recorder{};

    auto* connection = new nalo::tools::EchoConnection(shared, kConnection, "player", "127.0.0.1:1");
    shared.connections.add(connection);
    QUIC_CONNECTION_EVENT started{};
    started.Type = QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED;
    started.PEER_STREAM_STARTED.Stream = kStream;
    nalo::tools::EchoConnection::onConnectionEvent(kConnection, connection, &started);

    // The stream's bytes in pieces of 1..16 bytes, several buffers per event.
    std::vector<QUIC_BUFFER> buffers;
    size_t pos = 0;
    for (size_t piece = 0; pos < bytes.size(); ++piece) {
        const size_t length = std::min<size_t>(1 + (mode * 7u + piece * 3u) % 16u, bytes.size() - pos);
        buffers.push_back(QUIC_BUFFER{uint32_t(length), (uint8_t*)bytes.data() + pos});
        pos += length;
        if (buffers.size() == 1u + (mode >> 6) || pos == bytes.size()) {
            QUIC_STREAM_EVENT receive{};
            receive.Type = QUIC_STREAM_EVENT_RECEIVE;
            receive.RECEIVE.Buffers = buffers.data();
            receive.RECEIVE.BufferCount = uint32_t(buffers.size());
            for (const QUIC_BUFFER& b : buffers) receive.RECEIVE.TotalBufferLength += b.Length;
            streamEvent(receive);
            buffers.clear();
        }
    }
    if (mode & 1) completeSends();

    const int ending = (mode >> 1) & 3; // 0/1: FIN, 2: peer abort, 3: the connection goes away
    if (ending <= 1) {
        QUIC_STREAM_EVENT fin{};
        fin.Type = QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN;
        streamEvent(fin);
        check(rec.fins == 1, "a FIN must be answered with exactly one FIN");
    } else if (ending == 2) {
        QUIC_STREAM_EVENT aborted{};
        aborted.Type = QUIC_STREAM_EVENT_PEER_SEND_ABORTED;
        streamEvent(aborted);
        check(rec.shutdowns == 1, "an abort must be answered with one shutdown");
    }

    // Expected echo: everything after a channel name, or the whole stream.
    const bool named = bytes.size() >= 4 && isChannelName(bytes.substr(0, 4));
    const std::string expected = named ? bytes.substr(4) : bytes;
    if (ending <= 1)
        check(rec.echoed == expected, "echo differs from what was sent");
    else
        check(expected.compare(0, rec.echoed.size(), rec.echoed) == 0, "echo is not a prefix of the stream");

    if (mode & 8) completeSends();
    QUIC_STREAM_EVENT done{};
    done.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
    done.SHUTDOWN_COMPLETE.ConnectionShutdown = ending == 3;
    streamEvent(done); // deletes the stream object and what the transport still held
    check(rec.streamCloses == 1, "stream handle closed once");

    QUIC_CONNECTION_EVENT closed{};
    closed.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
    nalo::tools::EchoConnection::onConnectionEvent(kConnection, connection, &closed);
    check(rec.connectionCloses == 1, "connection handle closed once");
    check(shared.connections.size() == 0, "connection left in the register");
    return 0;
}
