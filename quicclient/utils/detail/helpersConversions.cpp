// Helpers: little-endian integer, text and byte-buffer conversions used by the
// content-service codecs and the HTTP/1.1 composer and parser.

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "quicclient/utils/helpers.h"

namespace quicclient::quic::quicutils {

namespace {

std::shared_ptr<std::vector<uint8_t>> littleEndianBytes(uint64_t value, size_t count)
{
    auto out = std::make_shared<std::vector<uint8_t>>(count);
    for (size_t i = 0; i < count; ++i) (*out)[i] = static_cast<uint8_t>(value >> (8 * i));
    return out;
}

// Bounds-tested read so that a short (or missing) buffer raises out_of_range
// rather than reading past its end.
uint64_t fromLittleEndian(const std::shared_ptr<std::vector<uint8_t>>& vec, size_t count)
{
    if (!vec) throw std::out_of_range("byte buffer is null");
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) value |= static_cast<uint64_t>(vec->at(i)) << (8 * i);
    return value;
}

} // namespace

std::shared_ptr<std::vector<uint8_t>> Helpers::convertUint32ToUint8(uint32_t value)
{
    return littleEndianBytes(value, 4);
}

std::shared_ptr<std::vector<uint8_t>> Helpers::convertUint64ToUint8(uint64_t value)
{
    return littleEndianBytes(value, 8);
}

uint32_t Helpers::convertUint8ToUint32(std::shared_ptr<std::vector<uint8_t>> vec)
{
    return static_cast<uint32_t>(fromLittleEndian(vec, 4));
}

uint64_t Helpers::convertUint8ToUint64(std::shared_ptr<std::vector<uint8_t>> vec)
{
    return fromLittleEndian(vec, 8);
}

std::shared_ptr<std::vector<uint8_t>> Helpers::convertStringToUint8(std::string str)
{
    return std::make_shared<std::vector<uint8_t>>(str.begin(), str.end());
}

std::string Helpers::convertUint8ToString(std::shared_ptr<std::vector<uint8_t>> strVec)
{
    if (!strVec) return std::string();
    return std::string(strVec->begin(), strVec->end());
}

void Helpers::readBytes(int numBytes, std::shared_ptr<std::vector<uint8_t>> source,
                        std::shared_ptr<std::vector<uint8_t>> dest)
{
    if (numBytes < 0) throw std::out_of_range("readBytes: negative byte count");
    if (numBytes == 0) return;
    if (!source || !dest) throw std::out_of_range("readBytes: null byte buffer");
    const auto count = static_cast<size_t>(numBytes);
    // Checked before anything moves, so a failed call leaves both buffers as they were.
    if (source->size() < count) throw std::out_of_range("readBytes: source holds too few bytes");
    if (source == dest) { // moving a buffer's head to its own end is a rotation
        std::rotate(source->begin(), source->begin() + count, source->end());
        return;
    }
    dest->insert(dest->end(), source->begin(), source->begin() + count);
    source->erase(source->begin(), source->begin() + count);
}

void Helpers::strToUint8(std::string _str, std::pair<uint8_t*, size_t>& _pair)
{
    if (_str.empty()) {
        _pair = {nullptr, 0};
        return;
    }
    // Ownership passes to the caller (released with delete[]), as the raw
    // pointer pair leaves no other place to keep it.
    auto copy = std::make_unique<uint8_t[]>(_str.size());
    std::memcpy(copy.get(), _str.data(), _str.size());
    _pair = {copy.release(), _str.size()};
}

uint16_t Helpers::convertStringToUint16(std::string str)
{
    int value = std::stoi(str, nullptr, 10);
    if (value < 0 || value > 65535) return 0;
    return static_cast<uint16_t>(value);
}

std::string Helpers::convertStringToLowercase(std::string s)
{
    for (char& c : s) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x41 && byte <= 0x5A) c = static_cast<char>(byte | 0x20);
    }
    return s;
}

std::vector<std::string> Helpers::split(std::string input, std::string delimiter)
{
    std::vector<std::string> pieces;
    if (delimiter.empty()) {
        // Nothing to cut at; returning the text whole keeps the call finite.
        pieces.push_back(std::move(input));
        return pieces;
    }
    size_t start = 0;
    for (size_t found; (found = input.find(delimiter, start)) != std::string::npos;
         start = found + delimiter.size()) {
        pieces.push_back(input.substr(start, found - start));
    }
    pieces.push_back(input.substr(start));
    return pieces;
}

uint32_t Helpers::DecodeHexBuffer(const char* HexBuffer, uint32_t OutBufferLen, uint8_t* OutBuffer)
{
    if (HexBuffer == nullptr) return 0;
    const size_t pairs = std::strlen(HexBuffer) / 2;
    if (pairs > OutBufferLen) return 0;
    if (pairs > 0 && OutBuffer == nullptr) return 0;
    for (size_t i = 0; i < pairs; ++i) {
        OutBuffer[i] =
            static_cast<uint8_t>(16 * DecodeHexChar(HexBuffer[2 * i]) + DecodeHexChar(HexBuffer[2 * i + 1]));
    }
    return static_cast<uint32_t>(pairs);
}

uint8_t Helpers::DecodeHexChar(char c)
{
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(10 + c - 'A');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(10 + c - 'a');
    return 0;
}

} // namespace quicclient::quic::quicutils
