// The transport tests' name for the shared file-descriptor owner.
#pragma once

#include "tools/common/uniqueFd.h"

namespace nalo::transport_test {
using nalo::tools::UniqueFd;
} // namespace nalo::transport_test
