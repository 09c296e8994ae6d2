#pragma once

// The last check of every test against the recording table: no handle was
// misused (a call on a closed handle, a second close) and none is left open.

#include <gtest/gtest.h>

#include "tests/support/fakequic/fakeMsQuic.h"

namespace clienttest {

inline void expectHandlesClean(FakeMsQuic& fake)
{
    const auto violations = fake.violations();
    EXPECT_TRUE(violations.empty()) << violations.front();
    EXPECT_TRUE(fake.openHandles().empty());
}

} // namespace clienttest
