// Hostile TCP servers against the content call and the binary-safe HTTP call:
// one that trickles a byte a second, ones that overstate their lengths
// (content packet, Content-Length), compression bombs (gzip, deflate, br) and
// endless bodies (until close, chunked). Each case checks the most memory the
// call held at once, that it returns within a generous bound, the outcome and
// reason the app is told, and that no thread or descriptor is left behind.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quicclient/client/NaloQuicClient.h"
#include "quicclient/connection/tcp/requestCreator.h"
#include "quicclient/connection/tcp/tcpConnector.h"
#include "tests/hostile/allocationMeter.h"
#include "tests/support/fdCount.h"
#include "tests/support/loopbackServer.h"
#include "tests/support/threadNames.h"

namespace nalo::hostile {
namespace {

using quicclient::client::Http11Reply;
using quicclient::client::Http11Request;
using quicclient::client::HttpOutcome;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCap = quicclient::client::HTTP_MAX_RESPONSE_BYTES;
// What a call may hold beside its body: read pieces, the head, the request.
constexpr std::size_t kSlackBytes = 2u * 1024u * 1024u;
// The body buffer grows towards the cap, never past it, and never holds more
// than one and a half caps at once on the way.
constexpr std::size_t kBodyPeakBound = kCap + kCap / 2 + kSlackBytes;
// A trickling server is cut off at this deadline...
constexpr std::chrono::milliseconds kShortDeadline{2000};
// ...and every call here returns well within this, however slow the machine.
constexpr std::chrono::seconds kReturnBound{40};
// A trickle lasts this many bytes at most, longer than any bound above.
constexpr int kTrickleBytes = 90;
constexpr std::chrono::milliseconds kTrickleInterval{1000};
// What a bomb inflates to: past the cap.
constexpr std::size_t kBombBytes = kCap + kCap / 4;

// The threads that appeared since `before`, by name: a call is judged by the
// threads that are there after it and were not before, since a count alone
// also moves when a thread the call has nothing to do with ends meanwhile
// (under qemu-user, for one). The log writer is left out: it starts with the
// process's first log line, whichever call logs it, and lives as long as the
// process by design.
std::vector<std::string> threadsAddedSince(const std::map<long, std::string>& before)
{
    std::vector<std::string> added;
    for (const auto& [id, name] : nalo::testsupport::threadsById())
        if (before.count(id) == 0 && name != "nalo-log") added.push_back(name);
    return added;
}

// Reads the request head (a GET has no body), each wait bounded.
void readHttpRequest(int fd)
{
    std::string head;
    char byte = 0;
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(nalo::testsupport::kPeerWait.count())) <= 0) return;
        if (::recv(fd, &byte, 1, 0) != 1) return;
        head += byte;
    }
}

// True once the client has closed its end (or sent more), waiting at most `wait`.
bool clientGone(int fd, std::chrono::milliseconds wait)
{
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, static_cast<int>(wait.count())) != 0;
}

// Sends `bytes` one at a time, a second apart, until the client goes.
void trickle(int fd, const std::string& bytes)
{
    for (int i = 0; i < kTrickleBytes; ++i) {
        if (!nalo::testsupport::sendRaw(fd, bytes.substr(i % bytes.size(), 1))) return;
        if (clientGone(fd, kTrickleInterval)) return;
    }
}

// Sends the head, then `piece` again and again until the client goes.
void endless(int fd, const std::string& head, const std::string& piece)
{
    if (!nalo::testsupport::sendRaw(fd, head)) return;
    for (std::size_t sent = 0; sent < 8 * kCap; sent += piece.size()) {
        if (!nalo::testsupport::sendRaw(fd, piece)) return;
    }
}

enum class Coding { Gzip, Deflate, Brotli };

// `bytes` zeros compressed, fed in slices so the test never holds them whole.
std::string compressedZeros(Coding coding, std::size_t bytes)
{
    const std::string slice(1u << 20, '\0');
    std::string out;
    char buffer[1u << 16];
    if (coding == Coding::Brotli) {
        BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
        BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 5);
        for (std::size_t left = bytes; left > 0 || !BrotliEncoderIsFinished(state);) {
            const std::size_t give = std::min(left, slice.size());
            std::size_t inLeft = give;
            const auto* next = reinterpret_cast<const std::uint8_t*>(slice.data());
            const BrotliEncoderOperation op =
                left == give ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
            while (inLeft > 0 || (op == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(state)) ||
                   BrotliEncoderHasMoreOutput(state)) {
                std::size_t outLeft = sizeof buffer;
                auto* outNext = reinterpret_cast<std::uint8_t*>(buffer);
                BrotliEncoderCompressStream(state, op, &inLeft, &next, &outLeft, &outNext, nullptr);
                out.append(buffer, sizeof buffer - outLeft);
            }
            left -= give;
        }
        BrotliEncoderDestroyInstance(state);
        return out;
    }
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, coding == Coding::Gzip ? 31 : 15, 9, Z_DEFAULT_STRATEGY);
    for (std::size_t left = bytes;;) {
        const std::size_t give = std::min(left, slice.size());
        left -= give;
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(slice.data()));
        zs.avail_in = static_cast<uInt>(give);
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buffer);
            zs.avail_out = sizeof buffer;
            rc = deflate(&zs, flush);
            out.append(buffer, sizeof buffer - zs.avail_out);
        } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        if (left == 0) break;
    }
    deflateEnd(&zs);
    return out;
}

// What one call did: the most it held, how long it took, and whether it
// left a thread or a descriptor behind.
struct Measured {
    std::size_t peakBytes = 0;
    Clock::duration took{};
    std::vector<std::string> threadsLeft; // by name
    int fdsLeft = 0;
};

// Runs `call` against a server running `script` on one connection.
Measured measure(const nalo::testsupport::LoopbackServer::Script& script,
                 const std::function<void(std::uint16_t)>& call)
{
    const std::map<long, std::string> threadsBefore = nalo::testsupport::threadsById();
    const int fdsBefore = nalo::testsupport::openFdCount();
    Measured m;
    {
        nalo::testsupport::LoopbackServer server(script);
        const std::size_t heldBefore = AllocationMeter::heldBytes();
        AllocationMeter::resetPeak();
        const Clock::time_point start = Clock::now();
        call(server.port());
        m.took = Clock::now() - start;
        // Where the meter counts nothing, every bound below holds trivially.
        m.peakBytes = AllocationMeter::peakBytes() - heldBefore;
    }
    m.threadsLeft = threadsAddedSince(threadsBefore);
    m.fdsLeft = nalo::testsupport::openFdCount() - fdsBefore;
    std::printf(
        "peak %.1f MiB (cap %.0f MiB), returned after %lld ms\n", m.peakBytes / (1024.0 * 1024.0),
        kCap / (1024.0 * 1024.0),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(m.took).count()));
    return m;
}

std::string mib(std::size_t bytes)
{
    return std::to_string(bytes / (1024.0 * 1024.0)) + " MiB";
}

class HostileTcpServerTest : public ::testing::Test {
protected:
    // ThreadSanitizer starts a helper thread of its own when the process makes
    // its first thread; one made and joined here keeps it out of the counts.
    static void SetUpTestSuite()
    {
        std::thread([] {}).join();
    }

    void TearDown() override { client_.reset(); }

    Http11Reply get(std::uint16_t port,
                    std::chrono::milliseconds deadline = quicclient::client::TCP_EXCHANGE_DEADLINE)
    {
        Http11Request request;
        request.host = "127.0.0.1";
        request.port = port;
        request.path = "/";
        request.limits.deadline = deadline;
        return client_->requestHttp11(request);
    }

    std::unique_ptr<quicclient::client::NaloQuicClient> client_ =
        std::make_unique<quicclient::client::NaloQuicClient>("", "", false, 0);
};

// The content call's exchange (what getContentInfos runs), with a deadline
// of the test's choosing.
bool askContentList(std::uint16_t port, std::chrono::milliseconds deadline, std::string& response)
{
    quicclient::client::TcpConnector connector("127.0.0.1", port, quicclient::client::TCP_IO_TIMEOUT,
                                               deadline);
    quicclient::client::RequestCreator creator;
    return connector.request(creator.getRequestContentInfoList(), response);
}

void expectNothingLeft(const Measured& m)
{
    EXPECT_TRUE(m.threadsLeft.empty())
        << "the call left threads behind: " << ::testing::PrintToString(m.threadsLeft);
    EXPECT_EQ(m.fdsLeft, 0) << "the call left a descriptor open";
    EXPECT_LT(m.took, kReturnBound);
}

TEST_F(HostileTcpServerTest, HttpServerTricklingAByteASecondIsCutOffAtTheDeadline)
{
    Http11Reply reply;
    const Measured m = measure(
        [](int fd) {
            readHttpRequest(fd);
            trickle(fd,
                    "HTTP/1.1 200 OK\r\nServer: slow\r\nContent-Length: 80\r\n\r\n" + std::string(80, 'x'));
        },
        [&](std::uint16_t port) { reply = get(port, kShortDeadline); });
    EXPECT_EQ(reply.outcome, HttpOutcome::DeadlinePassed) << reply.reason;
    EXPECT_NE(reply.reason.find("did not end within its 2000 ms deadline"), std::string::npos)
        << reply.reason;
    EXPECT_GE(m.took, kShortDeadline);
    EXPECT_LT(m.took, kShortDeadline + std::chrono::seconds(10)) << "the call outlived its deadline";
    EXPECT_LT(m.peakBytes, kSlackBytes);
    expectNothingLeft(m);
}

TEST_F(HostileTcpServerTest, ContentServerTricklingAByteASecondIsCutOffAtTheDeadline)
{
    bool answered = true;
    std::string response = "untouched";
    const Measured m = measure(
        [](int fd) {
            nalo::testsupport::readExactly(fd, 12);
            trickle(fd, nalo::testsupport::packetHeader("rscl", 40, 0) + std::string(40, 'c'));
        },
        [&](std::uint16_t port) { answered = askContentList(port, kShortDeadline, response); });
    EXPECT_FALSE(answered);
    EXPECT_EQ(response, "untouched");
    EXPECT_GE(m.took, kShortDeadline);
    EXPECT_LT(m.took, kShortDeadline + std::chrono::seconds(10)) << "the call outlived its deadline";
    expectNothingLeft(m);
}

TEST_F(HostileTcpServerTest, ContentServerOverstatingItsLengthCostsOnlyWhatItSent)
{
    bool answered = true;
    std::string response = "untouched";
    const Measured m = measure(
        [](int fd) {
            nalo::testsupport::readExactly(fd, 12);
            nalo::testsupport::sendRaw(
                fd, nalo::testsupport::packetHeader("rscl", quicclient::client::MAX_DECLARED_BODY_SIZE, 0) +
                        std::string(10, 'c'));
        },
        [&](std::uint16_t port) {
            answered = askContentList(port, quicclient::client::TCP_EXCHANGE_DEADLINE, response);
        });
    EXPECT_FALSE(answered);
    EXPECT_EQ(response, "untouched");
    EXPECT_LT(m.peakBytes, kSlackBytes) << "held " << mib(m.peakBytes) << " for 10 bytes";
    expectNothingLeft(m);
}

TEST_F(HostileTcpServerTest, HttpServerOverstatingContentLengthIsReportedWithWhatArrived)
{
    Http11Reply reply;
    const Measured m = measure(
        [](int fd) {
            readHttpRequest(fd);
            nalo::testsupport::sendRaw(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kCap) +
                                               "\r\n\r\nten bytes!");
        },
        [&](std::uint16_t port) { reply = get(port); });
    EXPECT_EQ(reply.outcome, HttpOutcome::ExchangeFailed);
    EXPECT_NE(reply.reason.find("closed the connection before the response was complete"), std::string::npos)
        << reply.reason;
    EXPECT_EQ(reply.body, "ten bytes!");
    EXPECT_LT(m.peakBytes, kSlackBytes) << "held " << mib(m.peakBytes) << " for 10 bytes";
    expectNothingLeft(m);
}

struct BombCase {
    const char* name;
    Coding coding;
    const char* word;
};

class CompressionBombTest : public HostileTcpServerTest, public ::testing::WithParamInterface<BombCase> {};

TEST_P(CompressionBombTest, StopsAtTheCapWithoutHoldingMore)
{
    const std::string bomb = compressedZeros(GetParam().coding, kBombBytes);
    ASSERT_LT(bomb.size(), kSlackBytes / 4) << "not much of a bomb";
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(GetParam().word) +
                                 "\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n" + bomb;
    Http11Reply reply;
    const Measured m = measure(
        [&response](int fd) {
            readHttpRequest(fd);
            nalo::testsupport::sendRaw(fd, response);
        },
        [&](std::uint16_t port) { reply = get(port); });
    EXPECT_EQ(reply.outcome, HttpOutcome::TooLarge) << reply.reason;
    EXPECT_NE(reply.reason.find("decodes to more than the 67108864-byte limit"), std::string::npos)
        << reply.reason;
    EXPECT_LT(m.peakBytes, kBodyPeakBound) << "held " << mib(m.peakBytes);
    expectNothingLeft(m);
}

INSTANTIATE_TEST_SUITE_P(Codings, CompressionBombTest,
                         ::testing::Values(BombCase{"gzip", Coding::Gzip, "gzip"},
                                           BombCase{"deflate", Coding::Deflate, "deflate"},
                                           BombCase{"br", Coding::Brotli, "br"}),
                         [](const ::testing::TestParamInfo<BombCase>& info) {
                             return std::string(info.param.name);
                         });

struct EndlessCase {
    const char* name;
    std::string head;
    std::string piece;
};

class EndlessBodyTest : public HostileTcpServerTest, public ::testing::WithParamInterface<EndlessCase> {};

TEST_P(EndlessBodyTest, StopsAtTheCapWithoutHoldingMore)
{
    Http11Reply reply;
    const EndlessCase& c = GetParam();
    const Measured m = measure(
        [&c](int fd) {
            readHttpRequest(fd);
            endless(fd, c.head, c.piece);
        },
        [&](std::uint16_t port) { reply = get(port); });
    EXPECT_EQ(reply.outcome, HttpOutcome::TooLarge) << reply.reason;
    EXPECT_NE(reply.reason.find("larger than the 67108864-byte limit"), std::string::npos) << reply.reason;
    EXPECT_LE(reply.body.size(), kCap);
    EXPECT_LT(m.peakBytes, kBodyPeakBound) << "held " << mib(m.peakBytes);
    expectNothingLeft(m);
}

const std::string kZeros(64 * 1024, '\0');

INSTANTIATE_TEST_SUITE_P(
    Framings, EndlessBodyTest,
    ::testing::Values(EndlessCase{"untilClose", "HTTP/1.1 200 OK\r\n\r\n", kZeros},
                      EndlessCase{"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                                  "10000\r\n" + kZeros + "\r\n"}),
    [](const ::testing::TestParamInfo<EndlessCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace nalo::hostile
