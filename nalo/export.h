#pragma once

// Marks the functions, classes and variables that form the shared library's
// interface; everything else is compiled with hidden visibility. It sits
// below every room so that the lowest one (platform/) can mark its exports
// without depending on the client above it.
#if defined(_WIN32)
#define NALO_EXPORT
#else
#define NALO_EXPORT __attribute__((visibility("default")))
#endif
