// Fuzzes the content server's request reading: the input is what a client
// sent before closing its side, served through a socket pair exactly as an
// accepted connection is. A "rqcl" request with a body within the cap gets
// the content list answer, byte for byte; anything else gets nothing back.

#include "contentPackets.h"
#include "contentRequest.h"
#include "contentServer.h"
#include "tcpAcceptLoop.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "contentRequestFuzz: %s\n", what);
        std::abort();
    }
}

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Everything the input can carry fits the socket pair's buffer, so the
// client side is written whole before the server reads.
constexpr size_t kMaxInput = 96 * 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput) return 0;
    int fds[2];
    check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair");
    const int bufferBytes = 1 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    const int stopFd = eventfd(0, EFD_CLOEXEC);
    check(stopFd >= 0, "eventfd");
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fds[0], data + written, size - written);
        check(n > 0, "write to the socket pair");
        written += size_t(n);
    }
    shutdown(fds[0], SHUT_WR);

    const std::string& list = nalo::tools::sampleContentList();
    const nalo::tools::TcpPeer peer(fds[1], stopFd);
    const auto outcome = nalo::tools::serveContentRequest(peer, list, std::chrono::milliseconds(1000));
    shutdown(fds[1], SHUT_WR);

    std::vector<uint8_t> answer(64 * 1024);
    size_t got = 0;
    for (ssize_t n; (n = read(fds[0], answer.data() + got, answer.size() - got)) > 0;) got += size_t(n);
    answer.resize(got);

    const bool wellFormed = size >= nalo::tools::CONTENT_HEADER_SIZE && std::memcmp(data, "rqcl", 4) == 0 &&
                            le32(data + 4) <= nalo::tools::kMaxContentRequestBody &&
                            size >= nalo::tools::CONTENT_HEADER_SIZE + le32(data + 4);
    check(outcome.answered == wellFormed, "answered exactly the well-formed content-list requests");
    check(!outcome.note.empty(), "every outcome is logged");
    if (wellFormed)
        check(answer == nalo::tools::makeContentListAnswer(list, le32(data + 8)), "answer differs");
    else
        check(answer.empty(), "no answer to what is not served");
    close(fds[0]);
    close(fds[1]);
    close(stopFd);
    return 0;
}
