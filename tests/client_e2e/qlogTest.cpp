// qlog through the client: with a directory set before connect(), each
// connection the client makes writes one file there, named after its
// connection id, that parses as JSON text sequences and holds its packets;
// without one nothing is written.
#include "tests/client_e2e/e2eSupport.h"
#include "tests/support/quic/qlogReading.h"

#include <gtest/gtest.h>

namespace nalo::client_e2e {
namespace {

using testsupport::eventsNamed;
using testsupport::qlogFilesIn;
using testsupport::readJsonSeq;

constexpr int kSendFlagNone = 0;

TEST(Qlog, EachConnectionWritesOneFileWithItsPackets)
{
    auto server = startMediaServer();
    ASSERT_NE(server, nullptr);
    certgen::TempDirectory dir("nalo-qlog");
    {
        auto client = makeClient(Role::Player);
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(client->setQlogDirectory(dir.path().c_str()), client.get());
        for (int connection = 0; connection < 2; ++connection) {
            ASSERT_TRUE(client->connect("127.0.0.1", server->port()));
            ASSERT_TRUE(client->waitConnected(uint32_t(kConnectTimeout.count())))
                << client->lastFailure().reason;
            ASSERT_TRUE(client->openStream("vid_"));
            const std::vector<uint8_t> frame = patternBytes(0, 64 * 1024);
            ASSERT_TRUE(client->send(frame.data(), frame.size(), kSendFlagNone, "vid_"));
            ASSERT_TRUE(
                waitUntil([&] { return client->channelStats("vid_").pendingBytes == 0; }, kEchoTimeout));
        }
    } // destroyed: its connections and registration are closed, their files whole

    const std::vector<std::string> names = qlogFilesIn(dir.path());
    ASSERT_EQ(names.size(), 2u) << "one file per connection";
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // The original destination connection id in hex, then ".sqlog".
        ASSERT_GT(name.size(), 6u);
        EXPECT_EQ(name.substr(name.size() - 6), ".sqlog");
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), name.size() - 6);
        const std::vector<nlohmann::json> records = readJsonSeq(dir.file(name));
        ASSERT_FALSE(records.empty());
        EXPECT_TRUE(records.front().contains("qlog_version")) << records.front().dump();
        EXPECT_GT(eventsNamed(records, "packet_sent"), 10u);
        EXPECT_GT(eventsNamed(records, "packet_received"), 10u);
    }
}

TEST(Qlog, NothingIsWrittenWithoutADirectory)
{
    auto server = startMediaServer();
    ASSERT_NE(server, nullptr);
    certgen::TempDirectory dir("nalo-qlog");
    auto client = makeClient(Role::Player);
    ASSERT_NE(client, nullptr);
    client->setQlogDirectory(dir.path().c_str())->setQlogDirectory(nullptr); // switched off again
    ASSERT_TRUE(client->connect("127.0.0.1", server->port()));
    ASSERT_TRUE(client->waitConnected(uint32_t(kConnectTimeout.count())));
    client.reset();
    EXPECT_TRUE(qlogFilesIn(dir.path()).empty());
}

} // namespace
} // namespace nalo::client_e2e
