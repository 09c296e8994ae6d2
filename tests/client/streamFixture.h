#pragma once

// A fixture with a recording msquic table and one open fake connection on
// which QuicStream objects are built directly. Every test ends by closing
// the connection (which finishes its streams like msquic does) and checks
// that no handle was misused or left open.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quicclient/connection/quicStream.h"
#include "testSupport.h"
#include "tests/support/fakequic/handleChecks.h"
#include "tools/common/quicHandle.h"

namespace clienttest {

class StreamFixture : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(fake.table()->RegistrationOpen(nullptr, ownedRegistration.out()), QUIC_STATUS_SUCCESS);
        registration = ownedRegistration.get();
        ASSERT_EQ(fake.table()->ConnectionOpen(registration, &ignoreConnectionEvent, nullptr,
                                               ownedConnection.out()),
                  QUIC_STATUS_SUCCESS);
        connection = ownedConnection.get();
        fake.clearCalls();
    }

    void TearDown() override
    {
        ownedConnection.reset();
        ownedRegistration.reset();
        expectHandlesClean(fake);
    }

    static QUIC_STATUS QUIC_API ignoreConnectionEvent(HQUIC, void*, QUIC_CONNECTION_EVENT*)
    {
        return QUIC_STATUS_SUCCESS;
    }

    std::shared_ptr<quicclient::client::QuicStream>
    makeStream(quicclient::client::ChannelCallbackMap callbacks = {})
    {
        return std::make_shared<quicclient::client::QuicStream>(connection, fake.table(),
                                                                std::move(callbacks));
    }

    // A channel map whose "vid_" callback records each delivery.
    quicclient::client::ChannelCallbackMap recordingMap(const std::string& channel = "vid_")
    {
        quicclient::client::ChannelCallbackMap map;
        map[channel] = [this](unsigned char* data, unsigned long size) {
            deliveries.emplace_back(reinterpret_cast<char*>(data), size);
        };
        return map;
    }

    std::vector<std::string> streamLog() { return logs.of("QuicStream"); }

    LogCapture logs;
    FakeMsQuic fake;
    // Closed in TearDown, before the handle checks (or at destruction if
    // SetUp stopped early).
    nalo::tools::QuicHandle ownedRegistration{fake.table()->RegistrationClose};
    nalo::tools::QuicHandle ownedConnection{fake.table()->ConnectionClose};
    HQUIC registration = nullptr;
    HQUIC connection = nullptr;
    std::vector<std::string> deliveries;
};

} // namespace clienttest
