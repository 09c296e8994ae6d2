#include "loopbackPort.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace nalo::testsupport {

UniqueFd boundLoopbackSocket(int type, uint16_t* port)
{
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

uint16_t unusedLoopbackPort(int type)
{
    uint16_t port = 0;
    // The returned descriptor is a temporary, so it goes at the end of this statement.
    boundLoopbackSocket(type, &port);
    return port;
}

} // namespace nalo::testsupport
