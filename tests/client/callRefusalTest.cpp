// Why a channel send or open was refused: NaloQuicClient::trySend and
// tryOpenStream name the reason (send() and openStream() keep returning
// only whether it worked), so a caller tells a lost connection from a full
// backlog or a channel that is not open without asking the state
// afterwards.

#include <functional>
#include <string>
#include <vector>

#include "clientFixture.h"
#include "quicclient/connection/callResult.h"

namespace clienttest {
namespace {

using quicclient::client::CallResult;
using quicclient::client::Refusal;
using quicclient::client::refusalName;

// Refusals are provoked in two ways: by the state the client is brought to, and by the status the
// fake transport returns for a named call. Such a status belongs to the fake, not the client, so
// the loops below set it back for each case.
class CallRefusalTest : public ClientFixture {
protected:
    // A usable client with "vid_" open, whose next StreamSend returns
    // sendStatus; returns the connection's handle.
    HQUIC openedVid(QUIC_STATUS sendStatus = QUIC_STATUS_PENDING)
    {
        const HQUIC handle = connectedClient();
        {
            StdoutCapture out;
            EXPECT_TRUE(client->openStream("vid_"));
        }
        // Set only after the open, because opening a channel makes a StreamSend of its own. A
        // refusing status set earlier would make openStream() fail instead of the send under test.
        fake.setStatus("StreamSend", sendStatus);
        return handle;
    }
};

TEST_F(CallRefusalTest, EachRefusalNamesItsReasonAndSendAgreesWithIt)
{
    struct Case {
        const char* name;
        // Brings the client to the situation; returns the size to send.
        std::function<size_t()> arrange;
        Refusal expected;
        QUIC_STATUS status; // the transport's, where it refused
    };
    // Only 8 bytes long, while one case claims a size of 4294967296. That case relies on the size
    // being refused before any data is read.
    const uint8_t bytes[8] = {};
    const std::vector<Case> cases = {
        {"not initialized",
         [this] {
             makeClient();
             return size_t{1};
         },
         Refusal::NotInitialized, QUIC_STATUS_SUCCESS},
        {"no connection",
         [this] {
             makeClient();
             EXPECT_TRUE(client->initialize());
             return size_t{1};
         },
         Refusal::NoConnection, QUIC_STATUS_SUCCESS},
        {"size beyond 32 bits",
         [this] {
             // 1 << 32 is one more than the largest 32-bit value. "vid_" is not open here either,
             // so expecting TooLarge also fixes that the size is judged before the channel.
             connectedClient();
             return size_t{1} << 32;
         },
         Refusal::TooLarge, QUIC_STATUS_SUCCESS},
        {"channel never opened",
         [this] {
             connectedClient();
             return size_t{1};
         },
         Refusal::ChannelNotOpen, QUIC_STATUS_SUCCESS},
        {"backlog cap reached",
         [this] {
             // The fake is never told to complete the four bytes, so they stay in the backlog and
             // fill the cap of 4. One more byte would make 5 and is refused.
             openedVid();
             client->setSendBacklogCap("vid_", 4);
             EXPECT_TRUE(client->send(reinterpret_cast<const uint8_t*>("abcd"), 4, 0, "vid_"));
             return size_t{1};
         },
         Refusal::BacklogFull, QUIC_STATUS_SUCCESS},
        {"server's close read by the transport",
         [this] {
             // An ABORTED status from StreamSend is reported as a lost connection, whereas the
             // out-of-memory status in the next case counts as a plain transport refusal. In both
             // the transport's own status is passed on in the result.
             openedVid(QUIC_STATUS_ABORTED);
             return size_t{1};
         },
         Refusal::ConnectionLost, QUIC_STATUS_ABORTED},
        {"other transport refusal",
         [this] {
             openedVid(QUIC_STATUS_OUT_OF_MEMORY);
             return size_t{1};
         },
         Refusal::TransportRefused, QUIC_STATUS_OUT_OF_MEMORY},
        {"connection ended",
         [this] {
             // The channel was open when the connection ended, and the reason must still be the
             // closed connection and not the channel.
             fake.connectionShutdownComplete(openedVid());
             return size_t{1};
         },
         Refusal::ConnectionClosed, QUIC_STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.reset();
        // The case before may have left a refusing status. After the out-of-memory case, for
        // example, the "vid_" open in "connection ended" would fail without this.
        fake.setStatus("StreamSend", QUIC_STATUS_PENDING);
        // Runs before the capture below begins, since openedVid() takes a capture of its own.
        const size_t size = c.arrange();
        StdoutCapture out;
        const CallResult result = client->trySend(bytes, size, 0, "vid_");
        EXPECT_EQ(result.refusal, c.expected) << refusalName(result.refusal);
        EXPECT_FALSE(result.ok());
        // QUIC_STATUS_SUCCESS in the table means that the transport was not what refused, so the
        // result's status is left unchecked.
        if (c.status != QUIC_STATUS_SUCCESS) {
            EXPECT_EQ(result.status, c.status);
        }
        // The same call again through send(): the refused try must not have changed the situation,
        // so this one has to fail too.
        EXPECT_FALSE(client->send(bytes, size, 0, "vid_"));
        // Destroyed while the capture is still in place, which keeps the client's closing prints
        // out of the test output.
        client.reset();
    }
}

TEST_F(CallRefusalTest, AnAcceptedSendIsOkWithTheTransportsStatus)
{
    openedVid();
    StdoutCapture out;
    const uint8_t sample[4] = {1, 2, 3, 4};
    const CallResult result = client->trySend(sample, sizeof sample, 0, "vid_");
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.refusal, Refusal::None);
    // PENDING is the transport's normal answer to an accepted send, so ok() must not treat it as a
    // failure.
    EXPECT_EQ(result.status, QUIC_STATUS_PENDING);
}

TEST_F(CallRefusalTest, EachFailedOpenNamesItsReasonAndOpenStreamAgreesWithIt)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Refusal expected;
    };
    const std::vector<Case> cases = {
        {"no connection",
         [this] {
             makeClient();
             EXPECT_TRUE(client->initialize());
         },
         Refusal::NoConnection},
        {"connection ended", [this] { fake.connectionShutdownComplete(connectedClient()); },
         Refusal::ConnectionClosed},
        {"transport refused the stream",
         [this] {
             // The last two cases fail at different steps of an open: here no stream is created,
             // while in the next one the stream exists but its first send is refused. Both give
             // the same reason.
             connectedClient();
             fake.setStatus("StreamOpen", QUIC_STATUS_OUT_OF_MEMORY);
         },
         Refusal::TransportRefused},
        {"transport refused the announcement",
         [this] {
             connectedClient();
             fake.setStatus("StreamSend", QUIC_STATUS_INVALID_PARAMETER);
         },
         Refusal::TransportRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.reset();
        // Both statuses are set back, because either may have been changed by the case before and
        // would spoil the next arrangement.
        fake.setStatus("StreamOpen", QUIC_STATUS_SUCCESS);
        fake.setStatus("StreamSend", QUIC_STATUS_PENDING);
        c.arrange();
        StdoutCapture out;
        const CallResult result = client->tryOpenStream("imu_");
        EXPECT_EQ(result.refusal, c.expected) << refusalName(result.refusal);
        // A second attempt must fail as well, so the failed try may not leave the channel behind
        // as if it were open.
        EXPECT_FALSE(client->openStream("imu_"));
        client.reset();
    }
    // The last case left StreamSend refusing. With both calls working again, the same open
    // succeeds, which shows that the refusals came from the arranged situations.
    fake.setStatus("StreamOpen", QUIC_STATUS_SUCCESS);
    fake.setStatus("StreamSend", QUIC_STATUS_PENDING);
    connectedClient();
    StdoutCapture out;
    EXPECT_TRUE(client->tryOpenStream("imu_").ok());
}

} // namespace
} // namespace clienttest
