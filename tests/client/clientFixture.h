#pragma once

// A fixture with a recording msquic table handed to NaloQuicClient through
// its loader, and checks that every test leaves no handle misused or open.

#include <memory>
#include <string>
#include <vector>

#include "fakeApiFixture.h"
#include "quicclient/client/NaloQuicClient.h"

namespace clienttest {

class ClientFixture : public FakeApiFixture {
protected:
    void TearDown() override
    {
        if (client) {
            StdoutCapture out;
            client.reset();
        }
        closeRegistrationAndCheck(); // the client opened its own
    }

    void makeClient(bool useQuic = true)
    {
        client = std::make_unique<quicclient::client::NaloQuicClient>("/tmp/log", "debug", useQuic, 7,
                                                                      fake.loader());
    }
    // An initialized client connected to the fake server; returns the handle.
    HQUIC connectedClient()
    {
        makeClient();
        StdoutCapture out;
        EXPECT_TRUE(client->initialize());
        EXPECT_TRUE(client->connect("127.0.0.1", 4433));
        const HQUIC handle = fake.lastConnection();
        fake.connected(handle);
        fake.ticket(handle, 100);
        return handle;
    }

    std::vector<std::string> clientLog() { return logs.of("NaloQuicClient"); }
    std::string tagged(const std::string& message) { return withAddress(client.get(), message); }

    std::unique_ptr<quicclient::client::NaloQuicClient> client;
};

} // namespace clienttest
