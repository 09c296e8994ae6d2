// Counts this process's open file descriptors, so a test can check that a
// call leaves none behind (sockets, pipes, timers).
#pragma once

namespace nalo::testsupport {

// File descriptors open in this process right now; -1 if /proc is unreadable.
int openFdCount();

} // namespace nalo::testsupport
