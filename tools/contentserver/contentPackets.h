// The content-service packets the sample server reads and writes: a 12-byte
// header (tag, body size, service id; integers little-endian) and a body.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace nalo::tools {

constexpr size_t CONTENT_HEADER_SIZE = 12;

struct ContentRequestHeader {
    std::string tag; // four characters
    uint32_t bodySize = 0;
    uint32_t serviceId = 0;
};

ContentRequestHeader parseContentHeader(const std::array<uint8_t, CONTENT_HEADER_SIZE>& bytes);

// A whole "rscl" answer whose body is one string element holding text.
std::vector<uint8_t> makeContentListAnswer(const std::string& text, uint32_t serviceId);

} // namespace nalo::tools
