#pragma once

// What the client's unit-test fixtures share: the recording msquic table,
// the log capture and, for the fixtures that build connections or streams
// directly, an open registration. Each test ends with the same check: no
// handle misused, none left open.

#include <gtest/gtest.h>

#include "testSupport.h"
#include "tests/support/fakequic/handleChecks.h"
#include "tools/common/quicHandle.h"

namespace clienttest {

class FakeApiFixture : public testing::Test {
protected:
    // Opens the registration the handles of a test hang off.
    void openRegistration()
    {
        ASSERT_EQ(fake.table()->RegistrationOpen(nullptr, ownedRegistration.out()), QUIC_STATUS_SUCCESS);
        registration = ownedRegistration.get();
    }
    // The last step of TearDown, after the fixture closed what it opened
    // on the registration.
    void closeRegistrationAndCheck()
    {
        ownedRegistration.reset();
        expectHandlesClean(fake);
    }

    LogCapture logs;
    FakeMsQuic fake;
    // Closed by closeRegistrationAndCheck (or at destruction if SetUp
    // stopped early), after the handles a derived fixture opened on it.
    nalo::tools::QuicHandle ownedRegistration{fake.table()->RegistrationClose};
    HQUIC registration = nullptr;
};

} // namespace clienttest
