// Server side: a Binding owns the UDP socket and routes datagrams to
// connections by destination connection id; a Listener hands new
// connections to the app. Connections keep their binding (and so the
// socket) alive after the listener stops.
#pragma once

#include "api/addressValidator.h"
#include "api/handle.h"
#include "tls/antiReplay.h"
#include "udp/udpSocket.h"
#include "worker/worker.h"

#include <gnutls/gnutls.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace nalo::transport {

class Connection;
class Registration;
class Listener;

class Binding : public LoopClient, public std::enable_shared_from_this<Binding> {
public:
    Binding(Registration* reg, Worker* w) : registration(reg), worker(w) {}
    ~Binding() override;

    // Worker thread. Returns 0 or -errno.
    int open(const QUIC_ADDR& local);
    UdpSocket& socket() { return socket_; }
    void addCid(const std::string& cid, const std::shared_ptr<Connection>& c);
    void removeCid(const std::string& cid);

    void onReadable(int fd) override;
    void onWritable(int fd) override;
    // c parked datagrams on our full socket: tell it when there is room.
    void waitWritable(const std::shared_ptr<Connection>& c);
    uint64_t deadline() const override;
    void onDeadline(uint64_t) override {}
    // Worker thread: one datagram read from `from`, sent to our address `to`,
    // routed to its connection or, when it opens one, to a new server
    // connection. Returns the existing connection it went to, which the
    // caller services once its batch of datagrams is read.
    std::shared_ptr<Connection> dispatch(const uint8_t* data, size_t len, const QUIC_ADDR& from,
                                         const QUIC_ADDR& to, uint8_t ecn);
    // Server connections of this binding still in their handshake.
    size_t handshakesInProgress();
    // Worker thread: answers a client's Initial, which came to our address
    // `local`, with a Retry when the listener is still there and the Retry
    // fits `budget` bytes (what the unvalidated address may still be sent).
    void sendRetry(uint32_t version, const ngtcp2_cid& clientScid, const ngtcp2_cid& originalDcid,
                   const QUIC_ADDR& local, const QUIC_ADDR& to, size_t budget);

    Registration* const registration;
    Worker* const worker;
    Listener* listener = nullptr; // null once the listener stopped

private:
    void acceptNew(const uint8_t* data, size_t len, const QUIC_ADDR& from, const QUIC_ADDR& to, uint8_t ecn);
    void sendVersionNegotiation(const uint8_t* data, size_t len, const QUIC_ADDR& from,
                                const QUIC_ADDR& local);
    // A Retry token that does not open: the client is told INVALID_TOKEN.
    void sendInvalidToken(const ngtcp2_pkt_hd& hd, const QUIC_ADDR& local, const QUIC_ADDR& to,
                          size_t budget);
    // An answer outside any connection, from the address the peer wrote to.
    void reply(const uint8_t* data, size_t len, const QUIC_ADDR& local, const QUIC_ADDR& to);

    UdpSocket socket_;
    bool registered_ = false;
    std::unordered_map<std::string, std::weak_ptr<Connection>> cids_;
    std::vector<std::weak_ptr<Connection>> blocked_;     // waiting for room to send
    std::vector<std::weak_ptr<Connection>> handshaking_; // pruned when counted
};

class Listener : public HandleBase {
public:
    Listener(Registration* reg, QUIC_LISTENER_CALLBACK_HANDLER h, void* ctx);
    ~Listener() override;

    QUIC_STATUS start(const QUIC_BUFFER* alpns, uint32_t count, const QUIC_ADDR* local);
    void stop();  // async: STOP_COMPLETE follows
    void close(); // blocking
    QUIC_STATUS localAddress(QUIC_ADDR& out);

    QUIC_STATUS indicate(QUIC_LISTENER_EVENT& ev);

    // Hands one datagram to the receive dispatch as if the listening socket
    // had read it from `from`, and waits until it was handled (answers still
    // go out through the socket). Lets fuzz targets and hostile-peer tests
    // drive ngtcp2 and the server path with any bytes and any source address.
    // INVALID_STATE when the listener is not started.
    QUIC_STATUS injectDatagram(const uint8_t* data, size_t len, const QUIC_ADDR& from);

    Registration* const registration;
    Worker* const worker;
    std::atomic<QUIC_LISTENER_CALLBACK_HANDLER> handler;
    std::vector<std::string> alpns; // worker thread once started
    gnutls_datum_t ticketKey{nullptr, 0};
    // Early data seen by this listener's sessions (any worker).
    const std::unique_ptr<AntiReplay> antiReplay = std::make_unique<AntiReplay>();
    const AddressValidator addressValidator; // its key is this listener's alone

    // Worker thread: app data of the tickets we issued, by ticket bytes.
    void rememberTicket(const std::string& ticket, std::vector<uint8_t> appData);
    bool findTicket(const std::string& ticket, std::vector<uint8_t>& appData) const;

private:
    void stopOnWorker(bool appCloseInProgress);

    std::mutex mutex_;
    bool started_ = false;             // guarded by mutex_
    QUIC_ADDR local_{};                // guarded by mutex_
    std::shared_ptr<Binding> binding_; // worker thread
    bool closed_ = false;
    std::unordered_map<std::string, std::vector<uint8_t>> tickets_;
    std::deque<std::string> ticketOrder_; // oldest first, for eviction
};

} // namespace nalo::transport
