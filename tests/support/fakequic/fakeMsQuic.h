#pragma once

// A recording stand-in for the msquic API table. Every call the client makes
// is recorded with its arguments; statuses can be scripted per function; a
// test injects connection and stream events into whatever handler and
// context the client registered. Like msquic, closing a stream or connection
// delivers its outstanding final events re-entrantly (send completions,
// SHUTDOWN_COMPLETE with AppCloseInProgress), so leaks and double closes show.
// Misuse (a call on a closed handle, a second close, closing a registration
// with children open) is recorded as a violation instead of crashing.

#include <msquic.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quicclient/client/NaloQuicClient.h"

namespace clienttest {

struct FakeCall {
    std::string fn;
    HQUIC handle = nullptr;
    uint32_t count = 0; // buffer / ALPN count, port, settings size, parameter id
    uint64_t flags = 0; // send, start, shutdown flags; family
    uint64_t errorCode = 0;
    std::vector<uint8_t> bytes; // StreamSend: all buffers joined; SetParam: the value
    std::string text;           // ConnectionStart host, RegistrationOpen app name
    std::vector<std::string> alpns;
    QUIC_SETTINGS settings{};
    QUIC_CREDENTIAL_CONFIG credential{};
    void* context = nullptr;
};

class FakeMsQuic {
public:
    FakeMsQuic();
    ~FakeMsQuic();
    FakeMsQuic(const FakeMsQuic&) = delete;
    FakeMsQuic& operator=(const FakeMsQuic&) = delete;

    const QUIC_API_TABLE* table() const { return &table_; }
    quicclient::client::MsQuicLoader loader() const;

    // --- Script -------------------------------------------------------------
    // The status every later call of fn returns (default: SUCCESS, PENDING
    // for the start and send calls).
    void setStatus(const std::string& fn, QUIC_STATUS status);
    // When set, StreamShutdown delivers the stream's SHUTDOWN_COMPLETE at once.
    bool completeShutdownsAtOnce = false;
    // When cleared, closing a handle drops its outstanding sends silently, as
    // a transport that breaks the one-completion-per-send rule would.
    bool completeSendsOnClose = true;
    // What GetParam(QUIC_PARAM_CONN_STATISTICS) reports as packets sent.
    void setPacketsSent(uint64_t packets);
    // Runs inside StreamSend once the handle is checked, before the send is
    // taken: a test delivers events from another thread here, as a worker
    // would while an app thread is inside the call. Closing a handle while a
    // StreamSend on it is under way is recorded as a violation (the real
    // transport frees the handle in its close).
    std::function<void(HQUIC stream)> whileSending;

    // --- Record -------------------------------------------------------------
    std::vector<FakeCall> calls();
    std::vector<std::string> callNames();
    std::vector<FakeCall> callsOf(const std::string& fn);
    size_t countOf(const std::string& fn, HQUIC handle);
    void clearCalls();
    std::vector<std::string> violations();
    // Handles opened and not yet closed.
    std::vector<HQUIC> openHandles();

    // --- Handles --------------------------------------------------------------
    HQUIC lastConnection();
    HQUIC lastStream();
    std::vector<HQUIC> streams(); // every stream handle in opening order
    HQUIC newPeerStream(HQUIC connection);
    void* contextOf(HQUIC handle);
    bool isClosed(HQUIC handle);

    // --- Events ---------------------------------------------------------------
    QUIC_STATUS connectionEvent(HQUIC connection, QUIC_CONNECTION_EVENT event);
    QUIC_STATUS streamEvent(HQUIC stream, QUIC_STREAM_EVENT event);
    void connected(HQUIC connection);
    void ticket(HQUIC connection, uint32_t length);
    void connectionShutdownComplete(HQUIC connection, bool appCloseInProgress = false);
    void peerStreamStarted(HQUIC connection, HQUIC stream);
    void receive(HQUIC stream, const std::vector<std::string>& chunks);
    void peerSendShutdown(HQUIC stream);
    // The peer's STOP_SENDING: the stream no longer sends.
    void peerReceiveAborted(HQUIC stream, QUIC_UINT62 errorCode = 0);
    void streamShutdownComplete(HQUIC stream, bool appCloseInProgress = false);
    void startComplete(HQUIC stream, QUIC_STATUS status);
    // SEND_COMPLETE for every send of the stream not yet completed.
    void completeSends(HQUIC stream, bool canceled = false);
    size_t pendingSendCount(HQUIC stream);

private:
    enum class Kind { Registration, Configuration, Connection, Stream };
    struct Handle {
        Kind kind;
        Handle* parent = nullptr;
        void* handler = nullptr;
        void* context = nullptr;
        bool closed = false;
        bool started = false;
        bool shutdownDelivered = false;
        std::vector<void*> pendingSends;
        int sendsUnderWay = 0;     // streams: StreamSend calls not yet returned
        int activeCallbacks = 0;   // connections: handlers running for it or its streams
        std::thread::id closingBy; // connections: the thread inside ConnectionClose
    };

    static FakeMsQuic* active();
    Handle* make(Kind kind, Handle* parent);
    Handle* live(HQUIC handle, const char* fn); // records a violation when closed
    // A new handle under parent carrying the app's handler and context.
    HQUIC openHandle(Kind kind, Handle* parent, void* handler, void* context);
    void recordClose(const char* fn, HQUIC handle); // the call, before its handle is checked
    void record(FakeCall call);
    void violation(const std::string& what);
    QUIC_STATUS statusOf(const std::string& fn, QUIC_STATUS fallback);
    void deliverFinalStreamEvents(Handle* stream, bool appCloseInProgress);
    // Runs a handler of h like a worker thread would: counted as busy, so a
    // blocking close from another thread waits until it has returned.
    // Events for a closed handle, or for a connection another thread is
    // closing, are not delivered (the transport delivers nothing after Close).
    QUIC_STATUS invoke(Handle* h, const std::function<QUIC_STATUS()>& call);
    // A blocking close from outside the connection's handlers waits for them.
    void waitUntilIdle(Handle* connection);
    static Handle* connectionOf(Handle* h);

    // The table's entries are plain functions; they reach the fake through
    // this pointer (one fake at a time).
    static FakeMsQuic* current_;

    static QUIC_STATUS QUIC_API Open(uint32_t version, const void** api);
    static void QUIC_API Close(const void* api);
    static void QUIC_API SetCallbackHandler(HQUIC handle, void* handler, void* context);
    static QUIC_STATUS QUIC_API RegistrationOpen(const QUIC_REGISTRATION_CONFIG* config, HQUIC* out);
    static void QUIC_API RegistrationClose(HQUIC handle);
    static QUIC_STATUS QUIC_API ConfigurationOpen(HQUIC registration, const QUIC_BUFFER* alpns,
                                                  uint32_t alpnCount, const QUIC_SETTINGS* settings,
                                                  uint32_t settingsSize, void* context, HQUIC* out);
    static void QUIC_API ConfigurationClose(HQUIC handle);
    static QUIC_STATUS QUIC_API ConfigurationLoadCredential(HQUIC configuration,
                                                            const QUIC_CREDENTIAL_CONFIG* credential);
    static QUIC_STATUS QUIC_API ConnectionOpen(HQUIC registration, QUIC_CONNECTION_CALLBACK_HANDLER handler,
                                               void* context, HQUIC* out);
    static void QUIC_API ConnectionClose(HQUIC handle);
    static void QUIC_API ConnectionShutdown(HQUIC handle, QUIC_CONNECTION_SHUTDOWN_FLAGS flags,
                                            QUIC_UINT62 error);
    static QUIC_STATUS QUIC_API ConnectionStart(HQUIC connection, HQUIC configuration,
                                                QUIC_ADDRESS_FAMILY family, const char* serverName,
                                                uint16_t port);
    static QUIC_STATUS QUIC_API GetParam(HQUIC handle, uint32_t param, uint32_t* length, void* buffer);
    static QUIC_STATUS QUIC_API SetParam(HQUIC handle, uint32_t param, uint32_t length, const void* buffer);
    static QUIC_STATUS QUIC_API StreamOpen(HQUIC connection, QUIC_STREAM_OPEN_FLAGS flags,
                                           QUIC_STREAM_CALLBACK_HANDLER handler, void* context, HQUIC* out);
    static void QUIC_API StreamClose(HQUIC handle);
    static QUIC_STATUS QUIC_API StreamStart(HQUIC handle, QUIC_STREAM_START_FLAGS flags);
    static QUIC_STATUS QUIC_API StreamShutdown(HQUIC handle, QUIC_STREAM_SHUTDOWN_FLAGS flags,
                                               QUIC_UINT62 error);
    static QUIC_STATUS QUIC_API StreamSend(HQUIC handle, const QUIC_BUFFER* buffers, uint32_t count,
                                           QUIC_SEND_FLAGS flags, void* context);

    QUIC_API_TABLE table_{};
    std::recursive_mutex mutex_; // guards the records; never held while a handler runs
    std::condition_variable_any idle_;
    std::deque<std::unique_ptr<Handle>> handles_;
    std::vector<FakeCall> calls_;
    std::vector<std::string> violations_;
    std::map<std::string, QUIC_STATUS> statuses_;
    uint64_t packetsSent_ = 0;
};

} // namespace clienttest
