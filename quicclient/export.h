#pragma once

// Marks the classes and variables that form the shared library's interface.
// Everything else is compiled with hidden visibility.
#if defined(_WIN32)
#define NALO_EXPORT
#else
#define NALO_EXPORT __attribute__((visibility("default")))
#endif
