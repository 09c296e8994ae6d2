// The packet reader: header parsing, refusal of unknown tags, the body kept as received.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quicclient/connection/tcp/tcpDecapsulator.h"

namespace {

using quicclient::connection::tcp::TcpDecapsulator;
using quicclient::quic::quicutils::FourCC;
using Bytes = std::vector<uint8_t>;

// Lays out the tag, then size and service id as four little-endian bytes each, then the body. The
// size is written as given and not taken from the body, so a case can make the two disagree. With
// a four-character tag the header is 12 bytes.
Bytes packet(const std::string& tag, uint32_t size, uint32_t serviceId, const std::string& body)
{
    Bytes out(tag.begin(), tag.end());
    for (uint32_t v : {size, serviceId}) {
        // The lowest byte goes first: a size of 5 becomes 05 00 00 00.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::string asText(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// One packet and the fields that both overloads of decapsulate must read from it. The body is
// listed apart from size because the reader does not cut or fill the body to match it.
struct AcceptCase {
    const char* name;
    Bytes input;
    const char* id;
    FourCC code;
    uint32_t size;
    uint32_t serviceId;
    Bytes body;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AcceptCase& c, std::ostream* os)
{
    *os << c.name;
}

// Each case runs through both tests below, which holds the buffer overload and the text overload
// to the same results.
class PacketReaderAccepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(PacketReaderAccepts, FromBufferInPlace)
{
    const auto& c = GetParam();
    TcpDecapsulator reader;
    // The reader takes the header off the vector it is given, so it gets a copy and the case's own
    // input stays as it was.
    auto vec = std::make_shared<Bytes>(c.input);
    auto container = reader.decapsulate(vec);
    ASSERT_NE(container, nullptr);
    auto header = container->getHeader();
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->getId(), c.id);
    EXPECT_EQ(header->getFourCC(), c.code);
    EXPECT_EQ(header->getSize(), c.size);
    EXPECT_EQ(header->getServiceId(), c.serviceId);
    EXPECT_EQ(container->getData(), vec); // the caller's buffer itself
    // The 12 header bytes are gone from the caller's vector: "exact" goes in with 17 bytes and 5
    // remain.
    EXPECT_EQ(*vec, c.body);
}

TEST_P(PacketReaderAccepts, FromTextLikeFromBuffer)
{
    const auto& c = GetParam();
    TcpDecapsulator reader;
    // The text overload prints the length it received, so the capture has to start before the
    // call.
    testing::internal::CaptureStdout();
    auto container = reader.decapsulate(asText(c.input));
    std::fflush(stdout);
    // Reading the captured text also ends the capture, so the ASSERT that follows can return early
    // without leaving stdout redirected.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "received string length: " + std::to_string(c.input.size()));
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->getHeader()->getId(), c.id);
    EXPECT_EQ(container->getHeader()->getFourCC(), c.code);
    EXPECT_EQ(container->getHeader()->getSize(), c.size);
    EXPECT_EQ(container->getHeader()->getServiceId(), c.serviceId);
    ASSERT_NE(container->getData(), nullptr);
    EXPECT_EQ(*container->getData(), c.body);
}

// The declared size is reported but not enforced: size 5 with ten body bytes keeps all ten, and
// size 100 with three keeps three. The case names become part of the test names, so they must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketReaderAccepts,
    ::testing::Values(AcceptCase{"exact", packet("rscl", 5, 7, "hello"), "rscl",
                                 FourCC::RESPONSE_CONTENT_LIST, 5, 7, Bytes{'h', 'e', 'l', 'l', 'o'}},
                      AcceptCase{"excessKept", packet("rscl", 5, 7, "hello, all"), "rscl",
                                 FourCC::RESPONSE_CONTENT_LIST, 5, 7,
                                 Bytes{'h', 'e', 'l', 'l', 'o', ',', ' ', 'a', 'l', 'l'}},
                      AcceptCase{"shortBodyKept", packet("rscl", 100, 0, "abc"), "rscl",
                                 FourCC::RESPONSE_CONTENT_LIST, 100, 0, Bytes{'a', 'b', 'c'}},
                      AcceptCase{"noBody", packet("rsps", 0, 0, ""), "rsps", FourCC::RESPONSE, 0, 0, Bytes{}},
                      AcceptCase{"requestTagToo", packet("rqcl", 0, 0xFFFFFFFFu, ""), "rqcl",
                                 FourCC::REQUEST_CONTENT_LIST, 0, 0xFFFFFFFFu, Bytes{}},
                      AcceptCase{"zeroBytesInBody", packet("imu_", 0x01020304u, 1, std::string("\0x\0", 3)),
                                 "imu_", FourCC::QUIC_IMU_, 0x01020304u, 1, Bytes{0, 'x', 0}}),
    [](const testing::TestParamInfo<AcceptCase>& info) { return std::string(info.param.name); });

TEST(PacketReader, UnknownTagsAreRefusedAfterTheHeaderIsTaken)
{
    const Bytes inputs[] = {
        Bytes(12, 0), // what a silent server would have yielded
        packet("none", 5, 0, "hello"),
        packet("RSCL", 5, 0, "hello"),
        packet("rsc ", 0, 0, ""),
    };
    TcpDecapsulator reader;
    for (const auto& input : inputs) {
        auto vec = std::make_shared<Bytes>(input);
        EXPECT_EQ(reader.decapsulate(vec), nullptr) << asText(input);
        // The result is null, yet the header has already been removed, so a caller cannot hand the
        // same buffer in again and expect the tag to be there.
        EXPECT_EQ(*vec, Bytes(input.begin() + 12, input.end()));
        testing::internal::CaptureStdout();
        EXPECT_EQ(reader.decapsulate(asText(input)), nullptr);
        std::fflush(stdout);
        // The text is not needed, but the call ends the capture; GoogleTest allows one stdout
        // capture at a time and the next round starts another.
        testing::internal::GetCapturedStdout();
    }
}

TEST(PacketReader, ShortInputRaisesOutOfRange)
{
    TcpDecapsulator reader;
    const Bytes full = packet("rscl", 0, 0, "");
    // The header has three 4-byte fields, and these lengths end before, inside and just after one.
    // With 5 bytes the tag is taken and 1 byte stays; with 11 two fields are taken and 3 bytes
    // stay.
    for (size_t length : {0u, 3u, 4u, 5u, 11u}) {
        const Bytes input(full.begin(), full.begin() + static_cast<long>(length));
        auto vec = std::make_shared<Bytes>(input);
        EXPECT_THROW(reader.decapsulate(vec), std::out_of_range) << length;
        // Whole 4-byte fields before the missing byte have been taken off.
        EXPECT_EQ(vec->size(), length % 4) << length;

        testing::internal::CaptureStdout();
        EXPECT_THROW(reader.decapsulate(asText(input)), std::out_of_range) << length;
        std::fflush(stdout);
        // The length is printed before parsing starts, so the message is expected even though the
        // call throws.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "received string length: " + std::to_string(length));
    }
}

TEST(PacketReader, NullBufferIsNoPacket)
{
    TcpDecapsulator reader;
    // The typed null pointer selects the buffer overload, where a bare nullptr could also convert
    // to a string. Null gives a null result, while an empty buffer throws.
    EXPECT_EQ(reader.decapsulate(std::shared_ptr<Bytes>()), nullptr);
}

} // namespace
