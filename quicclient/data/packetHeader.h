#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "nalo/export.h"
#include "quicclient/utils/helpers.h"

namespace quicclient::data {

// The 12-byte header of a content-service packet, as parsed.
class NALO_EXPORT PacketHeader {
public:
    // The reader sets every field before handing a header out.
    PacketHeader() = default;

    std::string getId() const { return id_; }
    uint32_t getSize() const { return size_; }
    uint32_t getServiceId() const { return serviceId_; }
    quic::quicutils::FourCC getFourCC() const { return fourCC; }

    void setId(std::string _id) { id_ = std::move(_id); }
    void setSize(uint32_t _size) { size_ = _size; }
    void setServiceId(uint32_t _serviceId) { serviceId_ = _serviceId; }
    void setFourCC(quic::quicutils::FourCC _fourCC) { fourCC = _fourCC; }

private:
    std::string id_;    // the tag as received, 4 bytes taken as text
    uint32_t size_ = 0; // body size as declared by the sender
    uint32_t serviceId_ = 0;
    quic::quicutils::FourCC fourCC = quic::quicutils::FourCC::NONE;
};

} // namespace quicclient::data
