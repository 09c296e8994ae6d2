// Counts the bytes this process holds through operator new, and the most it
// held at once since the last reset: the peak memory of a call, measured the
// same way in every build (release, sanitizers, under emulation), where the
// resident size would count sanitizer quarantines and untouched pages. The
// test program that links allocationMeter.cpp replaces the global operator
// new and delete; the library's strings and vectors go through them.
#pragma once

#include <cstddef>

namespace nalo::hostile {

struct AllocationMeter {
    // Starts a new peak at what is held now.
    static void resetPeak();
    static std::size_t heldBytes();
    static std::size_t peakBytes();
};

} // namespace nalo::hostile
