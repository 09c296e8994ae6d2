// The support code's name for the shared file-descriptor owner.
#pragma once

#include "tools/common/uniqueFd.h"

namespace nalo::testsupport {
using nalo::tools::UniqueFd;
} // namespace nalo::testsupport
