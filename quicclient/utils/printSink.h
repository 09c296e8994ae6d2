#pragma once

// Where the library's prints go: the lifecycle, progress and failure lines
// ("Connecting...", a "*" per send, "Destroying NaloQuicClient...", ...).
// They go to standard output unless the app sets a sink, which then receives
// each print's exact text (one call per print, line feeds included) on the
// thread that printed; an empty function silences them. The library's log
// lines are a different stream (the Android log, or its stand-in on Linux).

#include <functional>

#include "nalo/export.h"

namespace quicclient::quic::quicutils {

using PrintSink = std::function<void(const char*)>;

// Applies to every print from now on, from any thread; prints under way
// finish with the sink they started with.
NALO_EXPORT void setPrintSink(PrintSink sink);
// printf to the sink (or standard output when none was set).
void printText(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace quicclient::quic::quicutils
