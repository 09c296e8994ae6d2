#pragma once

// A fixture with a recording msquic table, an open registration and
// configuration, and one NaloQuicConnection built on them. Every test ends by
// destroying the connection and checking that no handle was misused or left
// open.

#include <memory>
#include <string>
#include <vector>

#include "fakeApiFixture.h"
#include "quicclient/connection/naloQuicConnection.h"

namespace clienttest {

class ConnectionFixture : public FakeApiFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(openRegistration());
        ASSERT_EQ(fake.table()->ConfigurationOpen(registration, nullptr, 0, nullptr, 0, nullptr,
                                                  ownedConfiguration.out()),
                  QUIC_STATUS_SUCCESS);
        configuration = ownedConfiguration.get();
        callbacks["vid_"] = [this](unsigned char* data, unsigned long size) {
            received.emplace_back("vid_:" + std::string(reinterpret_cast<char*>(data), size));
        };
        callbacks["imu_"] = [this](unsigned char* data, unsigned long size) {
            received.emplace_back("imu_:" + std::string(reinterpret_cast<char*>(data), size));
        };
        StdoutCapture out;
        connection = std::make_unique<quicclient::client::NaloQuicConnection>(registration, configuration,
                                                                              fake.table(), callbacks);
        printedAtConstruction = out.take();
        fake.clearCalls();
    }

    void TearDown() override
    {
        {
            StdoutCapture out;
            connection.reset();
        }
        ownedConfiguration.reset();
        closeRegistrationAndCheck();
    }

    // Connects to a fake server; returns the connection handle.
    HQUIC start()
    {
        EXPECT_TRUE(connection->connectQuicServer("127.0.0.1", 4433, false));
        return fake.lastConnection();
    }

    std::vector<std::string> connectionLog() { return logs.of("NaloQuicConnection"); }
    std::string tagged(const std::string& message) { return withAddress(connection.get(), message); }

    // Closed in TearDown before the registration.
    nalo::tools::QuicHandle ownedConfiguration{fake.table()->ConfigurationClose};
    HQUIC configuration = nullptr;
    quicclient::client::ChannelCallbackMap callbacks;
    std::vector<std::string> received;
    std::unique_ptr<quicclient::client::NaloQuicConnection> connection;
    std::string printedAtConstruction;
};

} // namespace clienttest
