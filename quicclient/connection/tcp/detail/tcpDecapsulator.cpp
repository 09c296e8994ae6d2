#include "quicclient/connection/tcp/tcpDecapsulator.h"
#include "quicclient/utils/printSink.h"

#include <cstdio>

namespace quicclient::connection::tcp {

using data::PacketContainer;
using data::PacketHeader;
using quic::quicutils::FourCC;
using ByteBuffer = std::shared_ptr<std::vector<uint8_t>>;

namespace {

constexpr size_t kHeaderSize = 12; // tag, body size, service id: 4 bytes each
constexpr size_t kFieldSize = 4;

uint32_t littleEndian32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

} // namespace

TcpDecapsulator::TcpDecapsulator() = default;

std::shared_ptr<PacketContainer> TcpDecapsulator::decapsulate(const std::string& str)
{
    quic::quicutils::printText("received string length: %d", static_cast<int>(str.size()));
    if (str.size() < kHeaderSize) {
        // Too short for a header: the in-place reader raises the out-of-range error.
        return decapsulate(std::make_shared<std::vector<uint8_t>>(str.begin(), str.end()));
    }
    // Same result as copying the whole text and parsing that buffer in place,
    // but the body is copied once, without the header, instead of copied and shifted.
    const auto* bytes = reinterpret_cast<const uint8_t*>(str.data());
    auto header = headerFromBytes(bytes);
    if (!header) return nullptr;
    return readBody(std::move(header),
                    std::make_shared<std::vector<uint8_t>>(bytes + kHeaderSize, bytes + str.size()));
}

std::shared_ptr<PacketContainer> TcpDecapsulator::decapsulate(ByteBuffer vec)
{
    if (!vec) return nullptr; // no packet at all
    auto header = readHeader(vec);
    if (!header) return nullptr;
    return readBody(std::move(header), std::move(vec));
}

std::shared_ptr<PacketHeader> TcpDecapsulator::readHeader(ByteBuffer vec)
{
    if (vec->size() >= kHeaderSize) {
        // The whole header is there: take it off in one move rather than three,
        // so a large body is shifted once.
        auto header = headerFromBytes(vec->data());
        vec->erase(vec->begin(), vec->begin() + kHeaderSize);
        return header;
    }
    // A short packet: move field by field so that the out-of-range error comes
    // at the first missing byte, with the fields before it already moved.
    auto idVec = std::make_shared<std::vector<uint8_t>>();
    auto sizeVec = std::make_shared<std::vector<uint8_t>>();
    auto serviceIdVec = std::make_shared<std::vector<uint8_t>>();
    readBytes(static_cast<int>(kFieldSize), vec, idVec);
    readBytes(static_cast<int>(kFieldSize), vec, sizeVec);
    readBytes(static_cast<int>(kFieldSize), vec, serviceIdVec);
    return nullptr; // not reached: a short packet always throws above
}

std::shared_ptr<PacketHeader> TcpDecapsulator::headerFromBytes(const uint8_t* bytes)
{
    std::string headerId(reinterpret_cast<const char*>(bytes), kFieldSize);
    const FourCC fcc = helper.getFourCcFromString(headerId);
    if (fcc == FourCC::NONE) return nullptr;
    auto header = std::make_shared<PacketHeader>();
    header->setId(std::move(headerId));
    header->setFourCC(fcc);
    header->setSize(littleEndian32(bytes + kFieldSize));
    header->setServiceId(littleEndian32(bytes + 2 * kFieldSize));
    return header;
}

std::shared_ptr<PacketContainer> TcpDecapsulator::readBody(std::shared_ptr<PacketHeader> header,
                                                           ByteBuffer vec)
{
    // The body is kept as received: neither cut nor padded to the declared size.
    auto container = std::make_shared<PacketContainer>(std::move(header));
    container->setData(std::move(vec));
    return container;
}

void TcpDecapsulator::readBytes(int numBytes, ByteBuffer source, ByteBuffer dest)
{
    helper.readBytes(numBytes, std::move(source), std::move(dest));
}

} // namespace quicclient::connection::tcp
