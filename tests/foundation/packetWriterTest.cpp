// The request writer and the packet records.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quicclient/client/defs.h"
#include "quicclient/connection/tcp/requestCreator.h"
#include "quicclient/data/packetContainer.h"

namespace quicclient::client {

// Reaches the private writers of RequestCreator.
struct RequestCreatorAccess {
    // Private members can be called from outside only by a friend, so the name and namespace of
    // this struct must stay as RequestCreator knows them. Inside the unnamed namespace below it
    // would be a different type.
    static void header(RequestCreator& creator, std::shared_ptr<std::vector<uint8_t>> out,
                       quic::quicutils::FourCC code, uint32_t size, uint32_t serviceId)
    {
        creator.encapsulateHeader(std::move(out), code, size, serviceId);
    }
    // The length is passed apart from the text, so a test can give one that does not match.
    static void str(RequestCreator& creator, std::shared_ptr<std::vector<uint8_t>> out, std::string text,
                    uint32_t length)
    {
        creator.encapsulateStr(std::move(out), std::move(text), length);
    }
};

namespace {

using quic::quicutils::FourCC;
using Bytes = std::vector<uint8_t>;

TEST(RequestCreator, ContentListRequestIsTwelveFixedBytes)
{
    RequestCreator creator;
    // The first four bytes are "rqcl" in ASCII; the other eight are a size and a service id of
    // zero.
    const Bytes expected{0x72, 0x71, 0x63, 0x6C, 0, 0, 0, 0, 0, 0, 0, 0};
    auto first = creator.getRequestContentInfoList();
    auto second = creator.getRequestContentInfoList();
    EXPECT_EQ(*first, expected);
    EXPECT_EQ(*second, expected);
    EXPECT_NE(first, second); // a fresh buffer each call

    auto written = std::make_shared<Bytes>();
    // Writes the same header through the general writer, so the ready-made request and the writer
    // cannot drift apart unnoticed.
    RequestCreatorAccess::header(creator, written, FourCC::REQUEST_CONTENT_LIST, 0, 0);
    EXPECT_EQ(*written, expected);
}

TEST(RequestCreator, HeaderAppendsAfterExistingBytes)
{
    // Numbers are written lowest byte first: 258 is 0x0102 and becomes 02 01 00 00. NONE and the
    // unlisted code 10 both produce the tag "none" instead of an error.
    const struct {
        FourCC code;
        uint32_t size;
        uint32_t serviceId;
        Bytes expected;
    } cases[] = {
        {FourCC::RESPONSE_CONTENT_LIST, 258, 7, {'r', 's', 'c', 'l', 0x02, 0x01, 0, 0, 7, 0, 0, 0}},
        {FourCC::QUIC_VID_,
         0xFFFFFFFFu,
         0x01020304u,
         {'v', 'i', 'd', '_', 0xFF, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1}},
        {FourCC::NONE, 1, 0, {'n', 'o', 'n', 'e', 1, 0, 0, 0, 0, 0, 0, 0}},
        {static_cast<FourCC>(10), 0, 0, {'n', 'o', 'n', 'e', 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    RequestCreator creator;
    for (const auto& c : cases) {
        // The buffer starts with two bytes so that a writer which cleared or overwrote it would be
        // caught.
        auto out = std::make_shared<Bytes>(Bytes{0xAA, 0xBB});
        RequestCreatorAccess::header(creator, out, c.code, c.size, c.serviceId);
        Bytes expected{0xAA, 0xBB};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(*out, expected) << static_cast<int>(c.code);
    }
}

TEST(RequestCreator, StringElementWritesTheGivenLength)
{
    // The text always has 5 bytes, while the prefix follows the length argument, even 7 or
    // 0x01000000. The writer does not compare the two, so its caller must pass the right length.
    const struct {
        uint32_t length;
        Bytes prefix;
    } cases[] = {{5, {5, 0, 0, 0}}, {7, {7, 0, 0, 0}}, {0x01000000u, {0, 0, 0, 1}}};
    RequestCreator creator;
    for (const auto& c : cases) {
        auto out = std::make_shared<Bytes>(Bytes{0x01});
        RequestCreatorAccess::str(creator, out, std::string("he\0lo", 5), c.length);
        Bytes expected{0x01};
        expected.insert(expected.end(), c.prefix.begin(), c.prefix.end());
        expected.insert(expected.end(), {'h', 'e', 0, 'l', 'o'});
        EXPECT_EQ(*out, expected) << c.length;
    }
}

TEST(PacketRecords, HeaderFieldsAndSharedBody)
{
    auto header = std::make_shared<data::PacketHeader>();
    EXPECT_EQ(header->getId(), "");
    header->setId("rscl");
    header->setSize(5);
    header->setServiceId(9);
    header->setFourCC(FourCC::RESPONSE_CONTENT_LIST);
    EXPECT_EQ(header->getId(), "rscl");
    EXPECT_EQ(header->getSize(), 5u);
    EXPECT_EQ(header->getServiceId(), 9u);
    EXPECT_EQ(header->getFourCC(), FourCC::RESPONSE_CONTENT_LIST);

    data::PacketContainer container(header);
    EXPECT_EQ(container.getHeader(), header);
    // A container built from a header alone has no body, so getData gives null until setData is
    // called.
    EXPECT_EQ(container.getData(), nullptr);

    container.setData(std::make_shared<Bytes>(Bytes{5, 0, 0, 0, 'a', 'b'}));
    // The container hands out its shared pointer and not a copy of the bytes, so an edit made
    // through one handle is seen by whoever asks for the body later.
    auto first = container.getData();
    first->erase(first->begin(), first->begin() + 4); // drop the length prefix through one handle
    EXPECT_EQ(*container.getData(), (Bytes{'a', 'b'}));

    auto other = std::make_shared<data::PacketHeader>();
    container.setHeader(other);
    EXPECT_EQ(container.getHeader(), other);
}

TEST(PacketTypes, Names)
{
    // Each name is exactly four characters long, with underscores filling up the shorter ones.
    EXPECT_EQ(protocol::PCKT_TYPE_MPD, "mpd_");
    EXPECT_EQ(protocol::PCKT_TYPE_AVFS, "avfs");
    EXPECT_EQ(protocol::PCKT_TYPE_AVFC, "avfc");
    EXPECT_EQ(protocol::PCKT_TYPE_STR_, "str_");
    EXPECT_EQ(protocol::PCKT_TYPE_VV__, "vv__");
}

} // namespace
} // namespace quicclient::client
