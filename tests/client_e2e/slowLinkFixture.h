// The media server behind the link emulator on a slow, loss-free link, and a
// Player client connected through it with "vid_" open and its echo
// collected: the setting of the tests of what a slow link does to sends.
#pragma once

#include "tests/client_e2e/e2eSupport.h"
#include "tools/linkemu/linkEmulator.h"
#include "tools/linkemu/linkProfiles.h"

#include <gtest/gtest.h>

#include <memory>

namespace nalo::client_e2e {

// No loss, no jitter, no reordering: only the rate, the delay and the queue.
inline linkemu::LinkProfile slowLinkProfile(double bitsPerSecond, double rttMs, double queueMs)
{
    linkemu::LinkShape shape;
    shape.rateBitsPerSecond = bitsPerSecond;
    shape.rttMs = rttMs;
    shape.queueMs = queueMs;
    return linkemu::makeProfile(shape);
}

class SlowLinkVideoTest : public ::testing::Test {
protected:
    // Called from SetUp: the link, then the client, connected.
    void connectThrough(const linkemu::LinkProfile& profile)
    {
        server_ = startMediaServer();
        ASSERT_NE(server_, nullptr);
        link_ = std::make_unique<linkemu::LinkEmulator>(server_->port(), profile);
        client_ = makeClient(Role::Player);
        ASSERT_NE(client_, nullptr);
        client_->registerCallback("vid_", Receiver::callbackOf(echo_));
        beforeConnect();
        ASSERT_TRUE(connectAndWait(*client_, link_->port()));
        ASSERT_TRUE(client_->openStream("vid_"));
    }
    // More setup on the client before it connects.
    virtual void beforeConnect() {}
    // The client goes first, so none of its callbacks outlives the test's state.
    void TearDown() override { client_.reset(); }

    std::unique_ptr<tools::MediaServer> server_;
    std::unique_ptr<linkemu::LinkEmulator> link_;
    std::shared_ptr<Receiver> echo_ = std::make_shared<Receiver>();
    std::unique_ptr<NaloQuicClient> client_;
};

} // namespace nalo::client_e2e
