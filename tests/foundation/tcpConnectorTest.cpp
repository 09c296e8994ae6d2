// The content-service TCP exchange against scripted loopback peers.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "quicclient/connection/tcp/requestCreator.h"
#include "quicclient/connection/tcp/tcpConnector.h"
#include "quicclient/connection/tcp/tcpLimits.h"
#include "tests/support/fdCount.h"
#include "tests/support/loopbackServer.h"

namespace {

using namespace nalo::testsupport;
using quicclient::client::MAX_DECLARED_BODY_SIZE;
using quicclient::client::RequestCreator;
using quicclient::client::TcpConnector;
using Clock = std::chrono::steady_clock;

// Waits in the passing cases never come close to this; it only bounds a fault.
constexpr std::chrono::milliseconds kTestIoTimeout{3000};
// The silent-server case waits this long before giving up.
constexpr std::chrono::milliseconds kSilentTimeout{200};
// Preloaded into the response before calls that should fail. Finding it intact afterwards shows
// that a failed call neither cleared the caller's string nor left a partial answer in it.
const std::string kUnchanged = "previous answer";
// The 12 bytes a content-list request must put on the wire: a header that declares an empty body.
// Its length also tells the scripted servers how much to read before they act.
const std::string kRequest = packetHeader("rqcl", 0, 0);

// Bytes whose order can be checked. 131 is odd, so each run of 256 positions holds every byte
// value once, and the shifted index changes from one run to the next: position 0 gives 0 and
// position 256 gives 0 ^ 1 = 1. The sequence repeats only after 65536 bytes, so a lost or swapped
// short piece shows up.
std::string pattern(size_t count)
{
    std::string out(count, '\0');
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<char>((i * 131) ^ (i >> 8));
    return out;
}

// One scripted answer and the result the client must report for it. The script gets the connected
// socket after the request has been read, so it only plays the answering side.
struct ExchangeCase {
    const char* name;
    LoopbackServer::Script script;
    bool succeeds;
    std::string answer; // the expected _response when it succeeds
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ExchangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class TcpExchange : public ::testing::TestWithParam<ExchangeCase> {};

// Runs one exchange per case. On success the response must be the whole packet, header included,
// in place of the old contents; on failure it must be left as it was. Either way the descriptor
// count must return to its earlier value.
TEST_P(TcpExchange, AnswerOrFailureWithNothingLeftOpen)
{
    const auto& c = GetParam();
    std::string requestSeen;
    LoopbackServer server([&](int fd) {
        // Reading the full request first means that a case which breaks the connection does so
        // while the client is waiting for its answer, not while it is still sending.
        requestSeen = readExactly(fd, kRequest.size());
        c.script(fd);
    });
    ASSERT_TRUE(server.listening());
    // Taken once the server is listening, so that its own socket is part of the baseline and does
    // not look like a leak.
    const int fdsBefore = openFdCount();

    TcpConnector connector("127.0.0.1", server.port(), kTestIoTimeout);
    std::string response = kUnchanged;
    const bool ok = connector.request(RequestCreator().getRequestContentInfoList(), response);
    // The script writes requestSeen and holds the peer's end of the connection, so it must have
    // finished before the checks below read the string and count descriptors.
    server.join();

    EXPECT_EQ(requestSeen, kRequest);
    EXPECT_EQ(ok, c.succeeds);
    EXPECT_EQ(response, c.succeeds ? c.answer : kUnchanged);
    EXPECT_EQ(openFdCount(), fdsBefore);
}

// 17 bytes in all: a 12-byte header declaring 5, then the body. The cases below cut it at offset
// 12 to separate the two.
const std::string kHello = packetHeader("rscl", 5, 0) + "hello";
const std::string kLarge = packetHeader("rscl", 300000, 3) + pattern(300000);

// The name of each case becomes part of its test name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TcpExchange,
    ::testing::Values(
        ExchangeCase{"oneSegment", [](int fd) { sendRaw(fd, kHello); }, true, kHello},
        ExchangeCase{"splitHeader",
                     [](int fd) {
                         // The pieces are 1, 4, 2 and 5 bytes long and end at offsets 1, 5, 7 and
                         // 12. The cuts fall inside header fields, so the client has to collect
                         // the header over several reads before it can use the declared size.
                         for (auto piece : {std::string(kHello, 0, 1), std::string(kHello, 1, 4),
                                            std::string(kHello, 5, 2), std::string(kHello, 7, 5)}) {
                             sendRaw(fd, piece);
                             // TCP keeps no message boundaries. Without a pause the pieces could
                             // be merged and reach the client in a single read.
                             pauseBetweenSegments(fd);
                         }
                         sendRaw(fd, kHello.substr(12));
                     },
                     true, kHello},
        ExchangeCase{"bodyByteByByte",
                     [](int fd) {
                         sendRaw(fd, kHello.substr(0, 12));
                         for (size_t i = 12; i < kHello.size(); ++i) {
                             pauseBetweenSegments(fd);
                             sendRaw(fd, kHello.substr(i, 1));
                         }
                     },
                     true, kHello},
        ExchangeCase{"largeBodyInUnevenPieces",
                     [](int fd) {
                         // The steps run 1, 8, 57, 400, 2801, 4599, 2176 and so on. The remainder
                         // plus one stays between 1 and 5003, so the loop always advances, and
                         // substr shortens the last piece to what is left.
                         for (size_t at = 0, step = 1; at < kLarge.size();
                              at += step, step = step * 7 % 5003 + 1) {
                             sendRaw(fd, kLarge.substr(at, step));
                         }
                     },
                     true, kLarge},
        ExchangeCase{"emptyBody", [](int fd) { sendRaw(fd, packetHeader("rsps", 0, 9)); }, true,
                     packetHeader("rsps", 0, 9)},
        ExchangeCase{"zeroBytesInAnswer",
                     [](int fd) { sendRaw(fd, packetHeader("rscl", 3, 0) + std::string(3, '\0')); }, true,
                     packetHeader("rscl", 3, 0) + std::string(3, '\0')},
        // The call must end once the declared body is in, without waiting for
        // the server to close; the server only closes after the client has.
        ExchangeCase{"excessBytesLeftUnread",
                     [](int fd) {
                         // The three extra bytes follow the 5 declared ones and must not appear in
                         // the response.
                         sendRaw(fd, kHello + "xyz");
                         readUntilClose(fd);
                     },
                     true, kHello},
        ExchangeCase{"closedAtOnce", [](int) {}, false, ""},
        ExchangeCase{"closedInHeader", [](int fd) { sendRaw(fd, kHello.substr(0, 6)); }, false, ""},
        ExchangeCase{"closedInBody", [](int fd) { sendRaw(fd, packetHeader("rscl", 10, 0) + "abcd"); }, false,
                     ""},
        ExchangeCase{"resetInBody",
                     [](int fd) {
                         sendRaw(fd, packetHeader("rscl", 10, 0) + "abcd");
                         // A reset reaches the client as a socket error, whereas the closedInBody
                         // case gives it an orderly end of stream. Both leave 4 of 10 body bytes
                         // and must fail.
                         resetConnection(fd);
                     },
                     false, ""},
        ExchangeCase{"declaredSizeAboveBound",
                     [](int fd) {
                         // One more than the limit, 67108865, is the smallest size that has to be
                         // refused.
                         sendRaw(fd, packetHeader("rscl", MAX_DECLARED_BODY_SIZE + 1, 0) + "abc");
                         readUntilClose(fd);
                     },
                     false, ""},
        ExchangeCase{"declaredSizeLargest",
                     [](int fd) {
                         // The largest value the field can hold. Adding the 12 header bytes in 32
                         // bits would wrap to 11, so a total computed that way would look small.
                         sendRaw(fd, packetHeader("rscl", 0xFFFFFFFFu, 0));
                         readUntilClose(fd);
                     },
                     false, ""}),
    [](const testing::TestParamInfo<ExchangeCase>& info) { return std::string(info.param.name); });

// Checks that the refusal comes from the declared size alone. 0x80000000 would also turn negative
// if it were held in a signed 32-bit integer.
TEST(TcpConnector, OversizedAnswerIsRefusedWithoutWaitingForItsBody)
{
    LoopbackServer server([](int fd) {
        readExactly(fd, kRequest.size());
        sendRaw(fd, packetHeader("rscl", 0x80000000u, 0));
        readUntilClose(fd); // keeps the connection open until the client gives up
    });
    TcpConnector connector("127.0.0.1", server.port()); // the library's own timeout
    std::string response = kUnchanged;
    const auto start = Clock::now();
    EXPECT_FALSE(connector.request(RequestCreator().getRequestContentInfoList(), response));
    // Waiting for the missing body would use up the full timeout, so finishing in under half of it
    // shows that the client did not wait.
    EXPECT_LT(Clock::now() - start, quicclient::client::TCP_IO_TIMEOUT / 2);
    EXPECT_EQ(response, kUnchanged);
}

TEST(TcpConnector, SilentServerTimesOut)
{
    LoopbackServer server([](int fd) {
        readExactly(fd, kRequest.size());
        readUntilClose(fd); // never answers
    });
    const int fdsBefore = openFdCount();
    TcpConnector connector("127.0.0.1", server.port(), kSilentTimeout);
    std::string response = kUnchanged;
    const auto start = Clock::now();
    EXPECT_FALSE(connector.request(RequestCreator().getRequestContentInfoList(), response));
    // Measured before join, so time spent waiting for the server to finish is not counted as the
    // client's.
    const auto waited = Clock::now() - start;
    server.join();
    // The lower bound rules out an early error passing for a timeout.
    EXPECT_GE(waited, kSilentTimeout);
    EXPECT_LT(waited, kPeerWait); // gave up on its own, long before the peer would have
    EXPECT_EQ(response, kUnchanged);
    EXPECT_EQ(openFdCount(), fdsBefore);
}

// The timeout has to cover connecting as well as reading: here the call gives up before any
// request could be answered.
TEST(TcpConnector, UnansweredConnectTimesOut)
{
    FullListener full;
    ASSERT_TRUE(full.ready());
    const int fdsBefore = openFdCount();
    TcpConnector connector("127.0.0.1", full.port(), kSilentTimeout);
    std::string response = kUnchanged;
    const auto start = Clock::now();
    EXPECT_FALSE(connector.request(RequestCreator().getRequestContentInfoList(), response));
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, kSilentTimeout);
    EXPECT_LT(waited, kPeerWait);
    EXPECT_EQ(response, kUnchanged);
    EXPECT_EQ(openFdCount(), fdsBefore);
}

// Other tests build on these constants, such as the half-timeout bound and the size one above the
// limit, and would follow a changed value without failing. This one pins the values themselves.
TEST(TcpConnector, LibraryTimeoutIsTenSeconds)
{
    EXPECT_EQ(quicclient::client::TCP_IO_TIMEOUT, std::chrono::seconds(10));
    EXPECT_EQ(MAX_DECLARED_BODY_SIZE, 64u * 1024u * 1024u);
}

TEST(TcpConnector, NoListenerFails)
{
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const int fdsBefore = openFdCount();
    TcpConnector connector("127.0.0.1", refusing.port(), kTestIoTimeout);
    std::string response = kUnchanged;
    EXPECT_FALSE(connector.request(RequestCreator().getRequestContentInfoList(), response));
    EXPECT_EQ(response, kUnchanged);
    EXPECT_EQ(openFdCount(), fdsBefore);
}

TEST(TcpConnector, HostMustBeAnIpv4Address)
{
    RefusingPort refusing;
    const int fdsBefore = openFdCount();
    // Host names, an empty string, an address with a port, an IPv6 address and an address with
    // trailing text must all fail and leave the response alone.
    for (const char* host : {"localhost", "content.example", "", "127.0.0.1:80", "::1", "127.0.0.1 x"}) {
        TcpConnector connector(host, refusing.port(), kTestIoTimeout);
        std::string response = kUnchanged;
        EXPECT_FALSE(connector.request(RequestCreator().getRequestContentInfoList(), response)) << host;
        EXPECT_EQ(response, kUnchanged) << host;
    }
    EXPECT_EQ(openFdCount(), fdsBefore);
}

// Serves one answer first, then records everything the client sent until it closed.
std::string sentBy(const std::function<bool(TcpConnector&, std::string&)>& call)
{
    std::string seen;
    LoopbackServer server([&](int fd) {
        // The request length differs per overload, so the server cannot read a fixed count.
        // Reading until close before answering would leave both sides waiting for each other;
        // answering first lets the client finish and close, which marks the end of its bytes.
        sendRaw(fd, kHello);
        seen = readUntilClose(fd);
    });
    TcpConnector connector("127.0.0.1", server.port(), kTestIoTimeout);
    std::string response;
    EXPECT_TRUE(call(connector, response));
    EXPECT_EQ(response, kHello);
    server.join();
    return seen;
}

TEST(TcpConnector, EachOverloadSendsItsBytes)
{
    // The explicit length keeps the zero byte and what follows it; built from the bare literal,
    // the string would stop at "rq".
    const std::string withZero("rq\0cl", 5);
    // The string overload sends only up to the first zero byte, while the vector overload below
    // sends all 5 bytes.
    EXPECT_EQ(sentBy([&](TcpConnector& c, std::string& r) { return c.request(withZero, r); }), "rq");
    EXPECT_EQ(sentBy([&](TcpConnector& c, std::string& r) {
                  return c.request(std::make_shared<std::vector<uint8_t>>(withZero.begin(), withZero.end()),
                                   r);
              }),
              withZero);
    // With a pointer, a nonzero length is taken literally, so 4 sends the zero byte too. A length
    // of 0 means the data is zero-terminated and sends "rq", so such a buffer must have a
    // terminator.
    EXPECT_EQ(sentBy([&](TcpConnector& c, std::string& r) {
                  return c.request(reinterpret_cast<const uint8_t*>(withZero.data()), r, 4);
              }),
              withZero.substr(0, 4));
    EXPECT_EQ(sentBy([&](TcpConnector& c, std::string& r) {
                  return c.request(reinterpret_cast<const uint8_t*>(withZero.c_str()), r, 0);
              }),
              "rq");
}

TEST(TcpConnector, EmptyRequestBufferIsRefused)
{
    RefusingPort refusing;
    TcpConnector connector("127.0.0.1", refusing.port(), kTestIoTimeout);
    std::string response = kUnchanged;
    EXPECT_FALSE(connector.request(std::make_shared<std::vector<uint8_t>>(), response));
    EXPECT_FALSE(connector.request(std::shared_ptr<std::vector<uint8_t>>(), response));
    // The cast selects the pointer overload. A null pointer must be refused even when the length
    // claims 3 bytes.
    EXPECT_FALSE(connector.request(static_cast<const uint8_t*>(nullptr), response, 3));
    EXPECT_EQ(response, kUnchanged);
}

TEST(TcpConnector, LargeRequestIsSentWhole)
{
    // 8 MiB is far more than one send normally accepts, so the client has to continue after
    // partial writes. The server answers only after asking for the full amount.
    const std::string big = pattern(8 * 1024 * 1024);
    std::string seen;
    LoopbackServer server([&](int fd) {
        seen = readExactly(fd, big.size());
        sendRaw(fd, kHello);
    });
    TcpConnector connector("127.0.0.1", server.port(), kTestIoTimeout);
    std::string response;
    EXPECT_TRUE(connector.request(std::make_shared<std::vector<uint8_t>>(big.begin(), big.end()), response));
    server.join();
    EXPECT_EQ(response, kHello);
    // A plain comparison, because EXPECT_EQ would print both 8 MiB strings on a mismatch.
    EXPECT_TRUE(seen == big) << "server saw " << seen.size() << " of " << big.size() << " bytes";
}

TEST(TcpConnector, PeerGoneWhileSendingFailsWithoutSigpipe)
{
    // With the default disposition a SIGPIPE would end this test process.
    auto previous = std::signal(SIGPIPE, SIG_DFL);
    // Large enough that the client should still be sending when the reset arrives, which is when a
    // write can raise SIGPIPE.
    const std::string big = pattern(8 * 1024 * 1024);
    LoopbackServer server([](int fd) { resetConnection(fd); });
    const int fdsBefore = openFdCount();
    TcpConnector connector("127.0.0.1", server.port(), kTestIoTimeout);
    std::string response = kUnchanged;
    EXPECT_FALSE(connector.request(std::make_shared<std::vector<uint8_t>>(big.begin(), big.end()), response));
    server.join();
    EXPECT_EQ(response, kUnchanged);
    EXPECT_EQ(openFdCount(), fdsBefore);
    // The disposition belongs to the whole process, so it is put back for the tests that run
    // afterwards.
    std::signal(SIGPIPE, previous);
}

TEST(TcpConnector, OneObjectServesSeveralCalls)
{
    int served = 0;
    LoopbackServer server(
        [&](int fd) {
            readExactly(fd, kRequest.size());
            // The call number goes into both the header and the body, so an answer left over from
            // an earlier call would be noticed. The third call gets a header with size 1 and value
            // 2, then "2". The declared size of 1 holds while the number has one digit.
            sendRaw(fd, packetHeader("rscl", 1, static_cast<uint32_t>(served)) + std::to_string(served));
            ++served;
        },
        3);
    TcpConnector connector("127.0.0.1", server.port(), kTestIoTimeout);
    for (int i = 0; i < 3; ++i) {
        std::string response;
        ASSERT_TRUE(connector.request(RequestCreator().getRequestContentInfoList(), response)) << i;
        EXPECT_EQ(response, packetHeader("rscl", 1, static_cast<uint32_t>(i)) + std::to_string(i));
    }
}

} // namespace
