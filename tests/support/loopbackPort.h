// Loopback ports for tests: a socket bound to a port of its own, or a port
// on which nothing listens.
#pragma once

#include "tests/support/uniqueFd.h"

#include <cstdint>

namespace nalo::testsupport {

// A socket of the type (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1 on a
// port the system picked; *port tells which. Bound and never read, a UDP one
// is a QUIC server that never answers.
UniqueFd boundLoopbackSocket(int type, uint16_t* port);

// A loopback port of the type on which nothing listens (bound, then
// released): a connection to it is refused.
uint16_t unusedLoopbackPort(int type);

} // namespace nalo::testsupport
