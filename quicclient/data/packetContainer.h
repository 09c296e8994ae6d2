#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "nalo/export.h"
#include "quicclient/data/packetHeader.h"

namespace quicclient::data {

// A parsed content-service packet: its header and its body.
// getData hands out the shared body buffer itself, so a change made through
// one handle (for example dropping a length prefix) is seen by every holder.
class NALO_EXPORT PacketContainer {
public:
    explicit PacketContainer(std::shared_ptr<PacketHeader> header) : header_(std::move(header)) {}

    std::shared_ptr<PacketHeader> getHeader() const { return header_; }
    std::shared_ptr<std::vector<uint8_t>> getData() const { return data_; }

    void setHeader(std::shared_ptr<PacketHeader> header) { header_ = std::move(header); }
    void setData(std::shared_ptr<std::vector<uint8_t>> data) { data_ = std::move(data); }

private:
    std::shared_ptr<PacketHeader> header_;
    std::shared_ptr<std::vector<uint8_t>> data_; // null until setData
};

} // namespace quicclient::data
