#pragma once

// NALO_EXPORT now lives in nalo/export.h, shared with platform/; this path
// stays for programs that include it from the installed headers.
#include "nalo/export.h"
