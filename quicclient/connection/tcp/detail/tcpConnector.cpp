#include "quicclient/connection/tcp/tcpConnector.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "quicclient/connection/tcp/detail/boundedGrowth.h"
#include "quicclient/connection/tcp/detail/socketIo.h"

namespace quicclient::client {

namespace {

constexpr size_t kHeaderSize = 12;    // tag, body size, service id: 4 bytes each
constexpr size_t kBodySizeOffset = 4; // where the little-endian body size sits
// One read of the body, and the most the answer grows by before its bytes arrive.
constexpr size_t kReadPieceBytes = 64 * 1024;

uint32_t readLittleEndian32(const char* bytes)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return value;
}

} // namespace

TcpConnector::TcpConnector(std::string _host, uint16_t _port, std::chrono::milliseconds _ioTimeout,
                           std::chrono::milliseconds _deadline)
    : host(std::move(_host)), port(_port), ioTimeout_(_ioTimeout), deadline_(_deadline)
{}

bool TcpConnector::request(std::shared_ptr<std::vector<uint8_t>> _request, std::string& _response)
{
    // An empty request has nothing to ask; sending it would only wait for an
    // answer that a content server never gives.
    if (!_request || _request->empty()) return false;
    return request(_request->data(), _response, _request->size());
}

bool TcpConnector::request(std::string _request, std::string& _response)
{
    return request(reinterpret_cast<const uint8_t*>(_request.c_str()), _response, 0);
}

bool TcpConnector::request(const uint8_t* _request, std::string& _response, size_t _reqSize)
{
    if (_request == nullptr) return false;

    // inet_aton reads the same forms as inet_addr but tells a parse failure
    // apart from 255.255.255.255; names are not resolved.
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_aton(host.c_str(), &address.sin_addr) == 0) return false;

    const detail::IoBounds bounds = detail::IoBounds::startingNow(ioTimeout_, deadline_);
    detail::Socket sock =
        detail::connectWithTimeout(reinterpret_cast<const sockaddr*>(&address), sizeof(address), bounds);
    if (!sock.valid()) return false;

    const size_t datLength = _reqSize != 0 ? _reqSize : std::strlen(reinterpret_cast<const char*>(_request));
    if (!detail::sendAll(sock.fd(), _request, datLength, bounds)) return false;

    char header[kHeaderSize];
    if (!detail::recvExact(sock.fd(), header, sizeof(header), bounds)) return false;

    // The declared size comes from the peer: refuse absurd ones before allocating.
    const uint32_t bodySize = readLittleEndian32(header + kBodySizeOffset);
    if (bodySize > MAX_DECLARED_BODY_SIZE) return false;

    const size_t answerBytes = kHeaderSize + static_cast<size_t>(bodySize);
    std::string answer(header, kHeaderSize);
    try {
        // The body goes straight into the answer, which grows only as its
        // bytes arrive; reading no more than declared leaves any excess
        // bytes unread, dropped when the socket closes.
        while (answer.size() < answerBytes) {
            const size_t have = answer.size();
            const size_t want = std::min(answerBytes - have, kReadPieceBytes);
            detail::growWithin(answer, have + want, answerBytes);
            answer.resize(have + want);
            const long got = detail::recvSome(sock.fd(), &answer[have], want, bounds);
            if (got <= 0) return false; // cut short: closed, failed or out of time
            answer.resize(have + static_cast<size_t>(got));
        }
    } catch (const std::bad_alloc&) {
        return false;
    }

    _response.swap(answer);
    return true;
}

} // namespace quicclient::client
