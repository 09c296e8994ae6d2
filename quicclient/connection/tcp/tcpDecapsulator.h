#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nalo/export.h"
#include "quicclient/data/packetContainer.h"
#include "quicclient/data/packetHeader.h"
#include "quicclient/utils/helpers.h"

namespace quicclient::connection::tcp {

// Parses one received content-service packet: takes the 12-byte header off
// the front and keeps the rest as the body. A packet whose tag is no known
// code is refused with a null handle. The declared body size is recorded but
// not enforced; an input shorter than a header raises std::out_of_range.
class NALO_EXPORT TcpDecapsulator {
public:
    TcpDecapsulator();

    // Prints "received string length: %d" (no line feed), then parses a copy.
    std::shared_ptr<data::PacketContainer> decapsulate(const std::string& str);
    // Parses in place: vec loses its header and becomes the container's body.
    std::shared_ptr<data::PacketContainer> decapsulate(std::shared_ptr<std::vector<uint8_t>> vec);

private:
    std::shared_ptr<data::PacketHeader> readHeader(std::shared_ptr<std::vector<uint8_t>> vec);
    std::shared_ptr<data::PacketContainer> readBody(std::shared_ptr<data::PacketHeader> header,
                                                    std::shared_ptr<std::vector<uint8_t>> vec);
    void readBytes(int numBytes, std::shared_ptr<std::vector<uint8_t>> source,
                   std::shared_ptr<std::vector<uint8_t>> dest);
    // Builds the header from the 12 header bytes at `bytes`, or null for an unknown tag.
    std::shared_ptr<data::PacketHeader> headerFromBytes(const uint8_t* bytes);

    quic::quicutils::Helpers helper;
};

} // namespace quicclient::connection::tcp
