// Fuzzes the content-service packet reader: both decapsulate entry points and
// the byte readers they rest on. Any input must either parse, be refused with
// a null handle, or raise std::out_of_range when shorter than a header.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quicclient/connection/tcp/tcpDecapsulator.h"
#include "quicclient/utils/helpers.h"

namespace {

using quicclient::connection::tcp::TcpDecapsulator;
using quicclient::quic::quicutils::FourCC;
using quicclient::quic::quicutils::Helpers;
using Bytes = std::vector<uint8_t>;

// Three four-byte fields: the tag at offset 0, the size at 4 and the service id at 8.
constexpr size_t kHeaderSize = 12;

// Aborts so that the fuzzer records a crash; unlike assert, it still works when NDEBUG is defined.
void check(bool condition)
{
    if (!condition) std::abort();
}

// Each byte is widened before its shift, since a promoted int could overflow at 24 bits. Bytes 01
// 02 00 00 give 0x0201, or 513.
uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Compares a result with the raw input. The caller must have ruled out sizes below kHeaderSize, or
// the reads at data + 8 and the subtraction would go out of range.
void checkContainer(const std::shared_ptr<quicclient::data::PacketContainer>& container, const uint8_t* data,
                    size_t size, Helpers& helpers)
{
    const std::string tag(reinterpret_cast<const char*>(data), 4);
    const FourCC code = helpers.getFourCcFromString(tag);
    if (code == FourCC::NONE) {
        check(container == nullptr);
        return;
    }
    check(container != nullptr);
    auto header = container->getHeader();
    check(header && header->getId() == tag && header->getFourCC() == code);
    // The size field is only compared with its raw bytes; the body is measured by what arrived, so
    // the two may disagree.
    check(header->getSize() == le32(data + 4) && header->getServiceId() == le32(data + 8));
    auto body = container->getData();
    check(body && body->size() == size - kHeaderSize);
    check(std::equal(body->begin(), body->end(), data + kHeaderSize));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // decapsulate(text) prints a line per call; keep the fuzzer's output readable.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TcpDecapsulator reader;
    static Helpers helpers;

    auto vec = std::make_shared<Bytes>(data, data + size);
    auto fromText = [&] {
        return reader.decapsulate(std::string(reinterpret_cast<const char*>(data), size));
    };
    if (size < kHeaderSize) {
        bool threw = false;
        try {
            reader.decapsulate(vec);
        } catch (const std::out_of_range&) {
            threw = true;
        }
        // Whole four-byte fields are consumed before the throw: 7 input bytes leave 3, and 8 leave
        // none.
        check(threw && vec->size() == size % 4);
        threw = false;
        try {
            fromText();
        } catch (const std::out_of_range&) {
            threw = true;
        }
        check(threw);
    } else {
        auto container = reader.decapsulate(vec);
        checkContainer(container, data, size, helpers);
        // The header is taken off the caller's vector even when the tag is refused.
        check(vec->size() == size - kHeaderSize);
        // The body is the caller's own vector, not a copy.
        if (container) check(container->getData() == vec);
        // Built from data, because vec has already lost its header.
        checkContainer(fromText(), data, size, helpers);
    }

    // The byte readers on the same input: take the first byte as a count.
    if (size > 0) {
        const int count = data[0] % 32;
        auto source = std::make_shared<Bytes>(data + 1, data + size);
        auto dest = std::make_shared<Bytes>();
        try {
            helpers.readBytes(count, source, dest);
            // A successful read moves count bytes from source to dest, so the subtraction cannot
            // wrap.
            check(dest->size() == static_cast<size_t>(count) && source->size() == size - 1 - count);
        } catch (const std::out_of_range&) {
            // A failed read must leave both vectors as they were.
            check(size - 1 < static_cast<size_t>(count) && source->size() == size - 1 && dest->empty());
        }
        try {
            const uint32_t v32 = helpers.convertUint8ToUint32(source);
            // The conversion leaves source intact, so the same bytes can be compared here and read
            // again below.
            check(source->size() >= 4 && v32 == le32(source->data()));
            const uint64_t v64 = helpers.convertUint8ToUint64(source);
            check(helpers.convertUint8ToUint64(helpers.convertUint64ToUint8(v64)) == v64);
        } catch (const std::out_of_range&) {
            // Either conversion may have thrown: under 4 bytes the first does, from 4 to 7 the
            // second.
            check(source->size() < 8);
        }
    }
    return 0;
}
