/*
 * Receives UDP datagrams on a server socket, hands them to the connection that owns their
 * destination id, and turns valid Initials from strangers into new connections, or into a Retry
 * when many handshakes are open. A Listener carries the app's side: start opens a Binding on the
 * worker and stop detaches from it, both doing their socket work there. The Binding can outlive
 * its Listener: with a null listener pointer it still serves known connections but accepts no new
 * ones. The mutex guards the started flag and the local address, which other threads may ask for.
 */
#include "api/listener.h"

#include "api/alpnList.h"
#include "api/connection.h"
#include "api/registration.h"
#include "common/clock.h"
#include "common/limits.h"
#include "common/log.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nalo::transport {

// ---------------------------------------------------------------- Binding

Binding::~Binding()
{
    if (registered_) worker->removeFd(socket_.fd());
}

int Binding::open(const QUIC_ADDR& local)
{
    int err = socket_.openBound(local);
    if (err != 0) return err;
    worker->addFd(socket_.fd(), this);
    registered_ = true;
    return 0;
}

uint64_t Binding::deadline() const
{
    return kNever;
}

void Binding::addCid(const std::string& cid, const std::shared_ptr<Connection>& c)
{
    // Held weakly: the table does not keep a connection alive, and dispatch clears an entry whose
    // connection is gone.
    cids_[cid] = c;
}

void Binding::removeCid(const std::string& cid)
{
    cids_.erase(cid);
}

void Binding::waitWritable(const std::shared_ptr<Connection>& c)
{
    if (blocked_.empty()) worker->watchWritable(socket_.fd(), true);
    blocked_.push_back(c);
}

void Binding::onWritable(int)
{
    auto guard = shared_from_this();
    // Taken out first, because waitWritable may append while the loop runs and arms the watch only
    // on an empty list.
    auto waiting = std::move(blocked_);
    blocked_.clear();
    // Each one sends what it parked; one that fills the buffer again
    // registers anew (and re-arms the watch).
    for (auto& weak : waiting) {
        if (auto c = weak.lock()) c->onWritable(-1);
    }
}

void Binding::onReadable(int)
{
    auto guard = shared_from_this();
    static thread_local ReceiveBatch batch;
    // Read the whole batch first, then let each connection it touched write
    // once: one write loop per wake-up instead of one per datagram.
    std::vector<std::shared_ptr<Connection>> touched;
    // The cap keeps a busy socket from holding the worker; what is left stays in the socket buffer
    // for a later call.
    for (int call = 0; call < kMaxReceiveCallsPerWakeup; ++call) {
        const int n = socket_.receive(batch);
        if (n < 0) break; // EAGAIN, or an ICMP error for some peer: nothing to read
        for (int i = 0; i < n; ++i) {
            const ReceiveBatch::Read& r = batch[size_t(i)];
            // One read can hold several datagrams of segSize bytes, the last maybe shorter: 3000
            // bytes at 1200 give 1200, 1200 and 600. segSize must be above zero when len is, or
            // the loop would not advance.
            for (size_t off = 0; off < r.len; off += r.segSize) {
                auto c = dispatch(r.data + off, std::min(r.segSize, r.len - off), r.from, r.to, r.ecn);
                if (c && std::find(touched.begin(), touched.end(), c) == touched.end())
                    touched.push_back(std::move(c));
            }
        }
        if (size_t(n) < ReceiveBatch::capacity()) break; // the socket is empty
    }
    for (auto& c : touched) c->service();
}

// Returns a connection only when a known one took the datagram, and the caller must then call its
// service. Null means nothing is left to do: the datagram was dropped, answered here or passed to
// acceptNew, which services its new connection itself.
std::shared_ptr<Connection> Binding::dispatch(const uint8_t* data, size_t len, const QUIC_ADDR& from,
                                              const QUIC_ADDR& to, uint8_t ecn)
{
    // An empty datagram is legal UDP and carries nothing for QUIC; ngtcp2's
    // header reader asserts on it, so anyone could stop the server with one.
    if (len == 0) return nullptr;
    ngtcp2_version_cid vc;
    // Short headers carry no id length, so the decoder relies on the ids we issue being kScidLen
    // bytes long.
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        sendVersionNegotiation(data, len, from, to);
        return nullptr;
    }
    if (rv != 0) return nullptr;
    auto it = cids_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != cids_.end()) {
        if (auto c = it->second.lock()) {
            c->onDatagram(data, len, to, from, ecn);
            return c;
        }
        cids_.erase(it);
    }
    acceptNew(data, len, from, to, ecn);
    return nullptr;
}

size_t Binding::handshakesInProgress()
{
    // No one reports a finished handshake here: each count first sweeps out the connections that
    // are gone or done.
    handshaking_.erase(std::remove_if(handshaking_.begin(), handshaking_.end(),
                                      [](const std::weak_ptr<Connection>& weak) {
                                          auto c = weak.lock();
                                          return !c || !c->handshakeInProgress();
                                      }),
                       handshaking_.end());
    return handshaking_.size();
}

void Binding::acceptNew(const uint8_t* data, size_t len, const QUIC_ADDR& from, const QUIC_ADDR& to,
                        uint8_t ecn)
{
    if (listener == nullptr) return;
    ngtcp2_pkt_hd hd;
    // Anything but a client Initial of full size is dropped, a 0-RTT packet
    // ahead of its Initial included (the client sends its data again).
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    // Until the address is proven, answers are held to a multiple of what the client sent, so a
    // false source address brings its owner little traffic.
    const size_t budget = kAmplificationFactor * len;
    ngtcp2_cid originalDcid;
    bool validated = false;
    if (AddressValidator::isRetryToken(hd)) {
        if (!listener->addressValidator.verify(hd, from, nowNs(), &originalDcid)) {
            sendInvalidToken(hd, to, from, budget);
            return;
        }
        validated = true;
    }
    // A token from a NEW_TOKEN frame (we send none) proves nothing.
    const size_t inProgress = handshakesInProgress();
    // Checked before the Retry threshold, so at this limit even clients with a valid token are
    // dropped. Below it, from kRetryHandshakesThreshold on, clients without one get a Retry, which
    // creates no connection; with fewer handshakes open they are accepted at once.
    if (inProgress >= kMaxHandshakesInProgress) return; // the client tries again after its probe timeout
    if (!validated && inProgress >= kRetryHandshakesThreshold) {
        sendRetry(hd.version, hd.scid, hd.dcid, to, from, budget);
        return;
    }
    auto c = std::make_shared<Connection>(registration, worker, true, nullptr, nullptr);
    // The path starts at the address the client wrote to: on a wildcard
    // socket, one of ours rather than the wildcard.
    if (c->initServer(shared_from_this(), hd, to, from, validated ? &originalDcid : nullptr) != 0) {
        c->finishClose(false);
        return;
    }
    handshaking_.push_back(c);
    registration->trackConnection(c);
    c->onDatagram(data, len, to, from, ecn);
    // dispatch returns null for a new connection, so its caller will not service it; its first
    // answer is written here.
    c->service();
}

void Binding::sendRetry(uint32_t version, const ngtcp2_cid& clientScid, const ngtcp2_cid& originalDcid,
                        const QUIC_ADDR& local, const QUIC_ADDR& to, size_t budget)
{
    if (listener == nullptr) return;
    uint8_t out[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    const size_t n = listener->addressValidator.writeRetry(out, sizeof out, version, clientScid, originalDcid,
                                                           to, nowNs(), budget);
    if (n > 0) reply(out, n, local, to);
}

void Binding::sendInvalidToken(const ngtcp2_pkt_hd& hd, const QUIC_ADDR& local, const QUIC_ADDR& to,
                               size_t budget)
{
    uint8_t out[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(out, sizeof out, hd.version, &hd.scid,
                                                                &hd.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
    if (n > 0 && size_t(n) <= budget) reply(out, size_t(n), local, to);
}

void Binding::sendVersionNegotiation(const uint8_t* data, size_t len, const QUIC_ADDR& from,
                                     const QUIC_ADDR& local)
{
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen) != NGTCP2_ERR_VERSION_NEGOTIATION) return;
    uint8_t out[kMaxVersionNegotiationBytes];
    uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    uint8_t unused;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(out, sizeof(out), unused, vc.scid, vc.scidlen,
                                                          vc.dcid, vc.dcidlen, versions, 1);
    // The sender's address is unproven: its echoed ids must not make the
    // answer larger than the amplification bound allows.
    if (n > 0 && size_t(n) <= kAmplificationFactor * len) reply(out, size_t(n), local, from);
}

void Binding::reply(const uint8_t* data, size_t len, const QUIC_ADDR& local, const QUIC_ADDR& to)
{
    Envelope env;
    env.to = &to.Ip;
    env.toLen = UdpSocket::addrLen(to);
    // On a wildcard socket the answer must leave from the address the client wrote to, or the
    // client could not match it to its connection.
    env.from = &local.Ip;
    socket_.send(data, len, env);
}

// ---------------------------------------------------------------- Listener

Listener::Listener(Registration* reg, QUIC_LISTENER_CALLBACK_HANDLER h, void* ctx)
    : HandleBase(HandleType::Listener), registration(reg), worker(&reg->pickWorker()), handler(h)
{
    context = ctx;
    gnutls_session_ticket_key_generate(&ticketKey);
}

Listener::~Listener()
{
    if (ticketKey.data) {
        // The key opens issued tickets, so it is wiped before its memory is returned.
        gnutls_memset(ticketKey.data, 0, ticketKey.size);
        gnutls_free(ticketKey.data);
    }
}

void Listener::rememberTicket(const std::string& ticket, std::vector<uint8_t> appData)
{
    // A ticket seen before keeps its first data and its place in the order, so both containers
    // hold the same tickets. The oldest leave first: at a limit of 2, adding A, B and C drops A.
    if (tickets_.emplace(ticket, std::move(appData)).second) ticketOrder_.push_back(ticket);
    while (ticketOrder_.size() > kMaxRememberedTickets) {
        tickets_.erase(ticketOrder_.front());
        ticketOrder_.pop_front();
    }
}

bool Listener::findTicket(const std::string& ticket, std::vector<uint8_t>& appData) const
{
    auto it = tickets_.find(ticket);
    if (it == tickets_.end()) return false;
    appData = it->second;
    return true;
}

QUIC_STATUS Listener::indicate(QUIC_LISTENER_EVENT& ev)
{
    QUIC_LISTENER_CALLBACK_HANDLER h = handler.load();
    if (h == nullptr) return QUIC_STATUS_INVALID_STATE;
    return h(toHandle(this), context.load(), &ev);
}

QUIC_STATUS Listener::start(const QUIC_BUFFER* alpnBufs, uint32_t count, const QUIC_ADDR* local)
{
    std::vector<std::string> list;
    QUIC_STATUS alpnStatus = copyAlpnList(alpnBufs, count, list);
    if (QUIC_FAILED(alpnStatus)) return alpnStatus;
    QUIC_ADDR addr{};
    if (local) addr = *local;
    if (addr.Ip.sa_family == AF_UNSPEC) {
        // No family: a dual-stack wildcard socket.
        uint16_t port = local ? QuicAddrGetPort(local) : 0;
        // Keeps just the port: an unspecified address with port 4433 becomes [::]:4433, and no
        // address at all gives port 0, where the system picks one.
        std::memset(&addr, 0, sizeof(addr));
        addr.Ipv6.sin6_family = AF_INET6;
        addr.Ipv6.sin6_port = htons(port);
    } else if (addr.Ip.sa_family != AF_INET && addr.Ip.sa_family != AF_INET6) {
        return QUIC_STATUS_INVALID_PARAMETER;
    }
    {
        // Claiming the flag here lets only one of two simultaneous starts through. The lock must
        // end before runSync, whose job takes the same mutex and would otherwise deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return QUIC_STATUS_INVALID_STATE;
        started_ = true;
    }
    QUIC_STATUS status = QUIC_STATUS_SUCCESS;
    worker->runSync([&] {
        alpns = list;
        auto b = std::make_shared<Binding>(registration, worker);
        int err = b->open(addr);
        if (err != 0) {
            status = err == -EADDRINUSE      ? QUIC_STATUS_ADDRESS_IN_USE
                     : err == -EADDRNOTAVAIL ? QUIC_STATUS_ADDRESS_NOT_AVAILABLE
                     : err == -EAFNOSUPPORT  ? QUIC_STATUS_INVALID_ADDRESS
                                             : QUIC_STATUS_INTERNAL_ERROR;
            return;
        }
        b->listener = this;
        binding_ = b;
        std::lock_guard<std::mutex> lock(mutex_);
        local_ = b->socket().localAddress();
    });
    if (QUIC_FAILED(status)) {
        std::lock_guard<std::mutex> lock(mutex_);
        started_ = false;
    }
    return status;
}

QUIC_STATUS Listener::injectDatagram(const uint8_t* data, size_t len, const QUIC_ADDR& from)
{
    QUIC_STATUS status = QUIC_STATUS_INVALID_STATE;
    worker->runSync([&] {
        if (!binding_) return;
        auto guard = binding_;
        if (auto c = guard->dispatch(data, len, from, guard->socket().localAddress(), 0)) c->service();
        status = QUIC_STATUS_SUCCESS;
    });
    return status;
}

QUIC_STATUS Listener::localAddress(QUIC_ADDR& out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return QUIC_STATUS_INVALID_STATE;
    out = local_;
    return QUIC_STATUS_SUCCESS;
}

void Listener::stopOnWorker(bool appCloseInProgress)
{
    // An earlier stop already took the binding, so STOP_COMPLETE goes out once per successful
    // start even when close follows stop.
    if (!binding_) return;
    // From here acceptNew turns new clients away, and the binding no longer points to a Listener
    // that may be freed.
    binding_->listener = nullptr;
    worker->deferRelease(std::move(binding_));
    binding_.reset();
    {
        // Released before the event, so the handler may call localAddress without a deadlock; it
        // then gets INVALID_STATE.
        std::lock_guard<std::mutex> lock(mutex_);
        started_ = false;
    }
    QUIC_LISTENER_EVENT ev{};
    ev.Type = QUIC_LISTENER_EVENT_STOP_COMPLETE;
    ev.STOP_COMPLETE.AppCloseInProgress = appCloseInProgress;
    indicate(ev);
}

void Listener::stop()
{
    // Returns without waiting for the stop. The job holds a bare pointer, so the Listener must
    // live until it has run; close waits for that.
    worker->post([this] { stopOnWorker(false); });
}

void Listener::close()
{
    if (closed_) return;
    closed_ = true;
    worker->runSync([this] { stopOnWorker(true); });
    // A stop posted earlier must not outlive us.
    worker->runSync([] {});
    // Cleared last: the stop above still needs it to deliver STOP_COMPLETE, and later indications
    // return INVALID_STATE.
    handler = nullptr;
}

} // namespace nalo::transport
