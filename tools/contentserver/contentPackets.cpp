/*
 * Converts between the content service's wire bytes and C++ values: a fixed-size request header is
 * cut into its fields, and an answer is assembled front to back in one buffer. Both directions use
 * Helpers for the integers.
 */
#include "contentPackets.h"

#include "quicclient/utils/helpers.h"

namespace nalo::tools {

using quicclient::quic::quicutils::FourCC;
using quicclient::quic::quicutils::Helpers;

ContentRequestHeader parseContentHeader(const std::array<uint8_t, CONTENT_HEADER_SIZE>& bytes)
{
    Helpers helpers;
    ContentRequestHeader header;
    header.tag.assign(reinterpret_cast<const char*>(bytes.data()), 4);
    // Bytes 0-3 are the tag, 4-7 the body size and 8-11 the service id.
    header.bodySize = helpers.convertUint8ToUint32(
        std::make_shared<std::vector<uint8_t>>(bytes.begin() + 4, bytes.begin() + 8));
    header.serviceId =
        helpers.convertUint8ToUint32(std::make_shared<std::vector<uint8_t>>(bytes.begin() + 8, bytes.end()));
    return header;
}

std::vector<uint8_t> makeContentListAnswer(const std::string& text, uint32_t serviceId)
{
    Helpers helpers;
    const uint32_t textSize = static_cast<uint32_t>(text.size()); // the caller caps the list far below 4 GiB
    std::vector<uint8_t> packet;
    packet.reserve(CONTENT_HEADER_SIZE + 4 + text.size());
    auto append = [&packet](const std::shared_ptr<std::vector<uint8_t>>& bytes) {
        packet.insert(packet.end(), bytes->begin(), bytes->end());
    };
    append(helpers.convertStringToUint8(helpers.getStringFromFourCc(FourCC::RESPONSE_CONTENT_LIST)));
    // The body size counts the element's length field as well as its text: 10 bytes of text give a
    // body size of 14 and a packet of 26 bytes.
    append(helpers.convertUint32ToUint8(4 + textSize));
    append(helpers.convertUint32ToUint8(serviceId));
    append(helpers.convertUint32ToUint8(textSize));
    packet.insert(packet.end(), text.begin(), text.end());
    return packet;
}

} // namespace nalo::tools
