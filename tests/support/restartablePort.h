// A UDP port on 127.0.0.1 that a test server can be killed on and started
// again on. A port the kernel handed out (bind to port 0) can be taken by any
// other process's next ephemeral bind the moment its server dies, and the
// restart then fails with "address in use" on a busy machine; a port below
// the kernel's ephemeral range is only ever taken by an explicit bind.
#pragma once

#include <cstdint>

namespace nalo::testsupport {

// A port outside the ephemeral range (net.ipv4.ip_local_port_range) that no
// UDP socket on 127.0.0.1 holds right now, chosen at random so that test
// processes running side by side rarely try the same one; 0 if none was
// found. Another process may still bind it before the caller does: start the
// server, and on failure ask again.
uint16_t restartableUdpPort();

} // namespace nalo::testsupport
