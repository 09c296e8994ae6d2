/*
 * Builds content-service request bytes by appending fields converted by helper_ to a growing
 * vector, in the order tag, body size, service id.
 */
#include "quicclient/connection/tcp/requestCreator.h"

namespace quicclient::client {

using quic::quicutils::FourCC;

namespace {

// Dereferences bytes unchecked, so it must not be null.
void append(std::vector<uint8_t>& to, const std::shared_ptr<std::vector<uint8_t>>& bytes)
{
    to.insert(to.end(), bytes->begin(), bytes->end());
}

} // namespace

RequestCreator::RequestCreator() = default;

std::shared_ptr<std::vector<uint8_t>> RequestCreator::getRequestContentInfoList()
{
    const std::string tag = helper_.getStringFromFourCc(FourCC::REQUEST_CONTENT_LIST);
    const uint32_t serviceId = 0;
    const uint32_t bodySize = 0;
    auto request = std::make_shared<std::vector<uint8_t>>();
    // Three 4-byte fields, 4 + 4 + 4 = 12, fit without regrowing the vector.
    request->reserve(12);
    append(*request, helper_.convertStringToUint8(tag));
    append(*request, helper_.convertUint32ToUint8(bodySize));
    append(*request, helper_.convertUint32ToUint8(serviceId));
    return request;
}

void RequestCreator::encapsulateHeader(std::shared_ptr<std::vector<uint8_t>> _ret, FourCC _fourcc,
                                       uint32_t _size, uint32_t _serviceId)
{
    if (!_ret) return;
    append(*_ret, helper_.convertStringToUint8(helper_.getStringFromFourCc(_fourcc)));
    // _size is written as given, so it must already match the body appended afterwards.
    append(*_ret, helper_.convertUint32ToUint8(_size));
    append(*_ret, helper_.convertUint32ToUint8(_serviceId));
}

void RequestCreator::encapsulateStr(std::shared_ptr<std::vector<uint8_t>> _strs, std::string _str,
                                    uint32_t _strLength)
{
    if (!_strs) return;
    // The length goes before the text: "abc" with _strLength 3 adds 4 + 3 = 7 bytes.
    append(*_strs, helper_.convertUint32ToUint8(_strLength));
    _strs->insert(_strs->end(), _str.begin(), _str.end());
}

} // namespace quicclient::client
