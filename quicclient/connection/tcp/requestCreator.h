#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nalo/export.h"
#include "quicclient/utils/helpers.h"

namespace quicclient::client {

// Writes content-service requests: a 12-byte header (tag, body size, service
// id, little-endian) followed by the body.
class NALO_EXPORT RequestCreator {
public:
    RequestCreator();

    // The 12-byte content-list request: "rqcl", body size 0, service id 0.
    std::shared_ptr<std::vector<uint8_t>> getRequestContentInfoList();

private:
    // Lets unit tests and benchmarks reach the private writers.
    friend struct RequestCreatorAccess;

    // Appends a header for _fourcc after whatever _ret already holds.
    void encapsulateHeader(std::shared_ptr<std::vector<uint8_t>> _ret, quic::quicutils::FourCC _fourcc,
                           uint32_t _size, uint32_t _serviceId);
    // Appends a string element: _strLength (as given, not measured), then the text.
    void encapsulateStr(std::shared_ptr<std::vector<uint8_t>> _strs, std::string _str, uint32_t _strLength);

    quic::quicutils::Helpers helper_;
};

} // namespace quicclient::client
