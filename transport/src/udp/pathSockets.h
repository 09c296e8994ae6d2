// A client connection's UDP sockets, one per local address it has used: the
// current path's, the last validated one (where a failed move falls back
// to), and any left behind, which stay readable until they are retired so
// packets already on their way to them still arrive. Every socket is
// connect()ed to the server and registered on the connection's worker while
// it is open. Worker thread only.
#pragma once

#include "udp/udpSocket.h"
#include "worker/worker.h"

#include <memory>
#include <utility>
#include <vector>

namespace nalo::transport {

class PathSockets {
public:
    PathSockets(Worker& worker, LoopClient& owner) : worker_(worker), owner_(owner) {}
    ~PathSockets() { closeAll(); }
    PathSockets(const PathSockets&) = delete;
    PathSockets& operator=(const PathSockets&) = delete;

    // Opens a socket towards remote, bound to local when given, and starts
    // watching it. Null with *err = -errno when the kernel refuses.
    UdpSocket* open(const QUIC_ADDR& remote, const QUIC_ADDR* local, int* err);
    // Shown every socket open() makes before it is bound or connected.
    void setPrepare(SocketPrepare prepare) { prepare_ = std::move(prepare); }
    UdpSocket* byFd(int fd) const;
    // The socket whose local address is addr (a path's local end), or null.
    UdpSocket* byLocal(const sockaddr* addr) const;
    // Stops watching and closes one socket; the pointer is dead afterwards.
    void close(UdpSocket* socket);
    // Closes every socket but the two given (either may be null).
    void closeAllBut(const UdpSocket* keep, const UdpSocket* alsoKeep);
    void closeAll() { closeAllBut(nullptr, nullptr); }
    size_t size() const { return sockets_.size(); }

private:
    Worker& worker_;
    LoopClient& owner_;
    std::vector<std::unique_ptr<UdpSocket>> sockets_;
    SocketPrepare prepare_;
};

// Same family, address and port (sockaddr padding ignored).
bool sameAddress(const sockaddr* a, const sockaddr* b);

} // namespace nalo::transport
