#pragma once

// A fixture with a recording msquic table and one open fake connection on
// which QuicStream objects are built directly. Every test ends by closing
// the connection (which finishes its streams like msquic does) and checks
// that no handle was misused or left open.

#include <memory>
#include <string>
#include <vector>

#include "fakeApiFixture.h"
#include "quicclient/connection/quicStream.h"

namespace clienttest {

class StreamFixture : public FakeApiFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(openRegistration());
        ASSERT_EQ(fake.table()->ConnectionOpen(registration, &ignoreConnectionEvent, nullptr,
                                               ownedConnection.out()),
                  QUIC_STATUS_SUCCESS);
        connection = ownedConnection.get();
        fake.clearCalls();
    }

    void TearDown() override
    {
        ownedConnection.reset();
        closeRegistrationAndCheck();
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

    // Closed in TearDown before the registration.
    nalo::tools::QuicHandle ownedConnection{fake.table()->ConnectionClose};
    HQUIC connection = nullptr;
    std::vector<std::string> deliveries;
};

} // namespace clienttest
