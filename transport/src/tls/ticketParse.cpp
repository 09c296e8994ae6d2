/*
 * Steps a length-checked cursor over raw handshake bytes, so a length field that runs past the
 * data ends in false instead of an overread. Each entry point drops an optional handshake header,
 * skips the fields ahead of the one it wants and copies that one into the caller's string. No
 * state is kept between calls, and a length check that fails leaves the string as it was.
 */
#include "tls/ticketParse.h"

namespace nalo::transport {

namespace {
// Bounds-checked big-endian reader over one message.
struct Reader {
    // Borrowed from the caller's buffer; a read that fails moves neither field.
    const uint8_t* p;
    size_t left;
    bool u8(size_t& v)
    {
        if (left < 1) return false;
        v = p[0];
        p += 1;
        left -= 1;
        return true;
    }
    bool u16(size_t& v)
    {
        if (left < 2) return false;
        v = size_t(p[0]) << 8 | p[1];
        p += 2;
        left -= 2;
        return true;
    }
    bool skip(size_t n)
    {
        if (left < n) return false;
        p += n;
        left -= n;
        return true;
    }
};

constexpr uint8_t kClientHello = 1;
constexpr uint8_t kNewSessionTicket = 4;
constexpr size_t kPreSharedKeyExtension = 41;

// Accepts the body alone or the body behind its 4-byte handshake header.
Reader bodyOf(const uint8_t* msg, size_t len, uint8_t type)
{
    // The length must match too, since a body could start with the type byte: 04 00 00 20 counts
    // as a header only when exactly 32 bytes follow.
    if (len >= 4 && msg[0] == type && (size_t(msg[1]) << 16 | size_t(msg[2]) << 8 | msg[3]) == len - 4)
        return Reader{msg + 4, len - 4};
    return Reader{msg, len};
}
} // namespace

bool ticketFromNewSessionTicket(const uint8_t* msg, size_t len, std::string& ticket)
{
    Reader r = bodyOf(msg, len, kNewSessionTicket);
    size_t nonceLen, ticketLen;
    if (!r.skip(8) || !r.u8(nonceLen) || !r.skip(nonceLen) || !r.u16(ticketLen) || ticketLen > r.left)
        return false;
    // Bytes after the ticket are ignored. A zero-length ticket empties the string and still
    // returns false.
    ticket.assign(reinterpret_cast<const char*>(r.p), ticketLen);
    return ticketLen > 0;
}

namespace {
// Finds one extension's data in a ClientHello.
bool findExtension(const uint8_t* msg, size_t len, size_t wanted, Reader& out)
{
    Reader r = bodyOf(msg, len, kClientHello);
    size_t n;
    if (!r.skip(2 + 32) || !r.u8(n) || !r.skip(n)) return false;
    if (!r.u16(n) || !r.skip(n)) return false;
    if (!r.u8(n) || !r.skip(n)) return false;
    size_t extLen;
    if (!r.u16(extLen) || extLen > r.left) return false;
    Reader ext{r.p, extLen};
    while (ext.left >= 4) {
        size_t type, dataLen;
        // These two reads cannot fail: the loop condition guarantees their 4 bytes.
        ext.u16(type);
        ext.u16(dataLen);
        if (dataLen > ext.left) return false;
        if (type == wanted) {
            // The first match wins, and the reader stops at this extension's end, not the
            // message's.
            out = Reader{ext.p, dataLen};
            return true;
        }
        ext.skip(dataLen);
    }
    return false;
}
constexpr size_t kAlpnExtension = 16;
} // namespace

bool alpnListFromClientHello(const uint8_t* msg, size_t len, std::string& list)
{
    Reader alpn{nullptr, 0};
    size_t listLen;
    if (!findExtension(msg, len, kAlpnExtension, alpn) || !alpn.u16(listLen) || listLen > alpn.left)
        return false;
    // For 00 03 02 68 32, listLen is 3 and the list becomes 02 68 32. An empty list still returns
    // true.
    list.assign(reinterpret_cast<const char*>(alpn.p), listLen);
    return true;
}

bool pskIdentityFromClientHello(const uint8_t* msg, size_t len, std::string& identity)
{
    Reader r = bodyOf(msg, len, kClientHello);
    size_t n;
    if (!r.skip(2 + 32) || !r.u8(n) || !r.skip(n)) return false; // version, random, session id
    if (!r.u16(n) || !r.skip(n)) return false;                   // cipher suites
    if (!r.u8(n) || !r.skip(n)) return false;                    // compression
    size_t extLen;
    if (!r.u16(extLen) || extLen > r.left) return false;
    Reader ext{r.p, extLen};
    while (ext.left >= 4) {
        size_t type, dataLen;
        ext.u16(type);
        ext.u16(dataLen);
        if (dataLen > ext.left) return false;
        if (type == kPreSharedKeyExtension) {
            Reader psk{ext.p, dataLen};
            size_t idsLen, idLen;
            // The first length covers the whole identity list and is only stepped over; the second
            // is the first identity's own.
            if (!psk.u16(idsLen) || !psk.u16(idLen) || idLen > psk.left || idLen == 0) return false;
            identity.assign(reinterpret_cast<const char*>(psk.p), idLen);
            return true;
        }
        ext.skip(dataLen);
    }
    return false;
}

} // namespace nalo::transport
