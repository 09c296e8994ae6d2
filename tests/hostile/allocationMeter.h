// Counts the bytes this process holds through operator new, and the most it
// held at once since the last reset: the peak memory of a call, measured the
// same way in every build (release, sanitizers, under emulation), where the
// resident size would count sanitizer quarantines and untouched pages. The
// test program that links allocationMeter.cpp replaces the global operator
// new and delete; the library's strings and vectors go through them.
#pragma once

#include <cstddef>

namespace nalo::hostile {

// ThreadSanitizer brings its own operator new, which a program cannot
// replace beside it: there the meter counts nothing (that stage looks for
// races; the release, AddressSanitizer and cross stages check the bounds).
#if defined(__SANITIZE_THREAD__)
#define NALO_ALLOCATION_METER 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NALO_ALLOCATION_METER 0
#endif
#endif
#ifndef NALO_ALLOCATION_METER
#define NALO_ALLOCATION_METER 1
#endif

struct AllocationMeter {
    // False where the meter counts nothing.
    static constexpr bool counts() { return NALO_ALLOCATION_METER != 0; }
    // Starts a new peak at what is held now.
    static void resetPeak();
    static std::size_t heldBytes();
    static std::size_t peakBytes();
};

} // namespace nalo::hostile
