/*
 * Produces baseline timings in two independent ways. The download path writes a file, starts a
 * server process, learns its port, then times a client process fetching the file and accepts the
 * run only if the size matches. The ping-pong path runs both TCP ends in this process, with an
 * echo thread answering the caller's thread in lock step over blocking sockets. Detected failures
 * come back as error text, and the ping-pong keeps the samples it had already taken.
 */
#include "bench/transport/referenceBench.h"

#include "tests/support/peerProcess.h"
#include "tests/support/uniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace nalo::bench {
namespace {

using nalo::testsupport::PeerProcess;
using nalo::testsupport::UniqueFd;

constexpr std::chrono::seconds kPeerStartTimeout{10};
constexpr std::chrono::seconds kDownloadTimeout{120};
// Bounds each blocking TCP read so a broken peer ends the run.
constexpr int kTcpTimeoutSeconds = 5;

// Loops because send and recv may move fewer bytes than asked. With length 64 and a first recv of
// 40, the second asks for 24 at offset 40. A length of zero succeeds without a system call.
bool ioAll(int fd, char* data, size_t length, bool sending)
{
    size_t done = 0;
    while (done < length) {
        // MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE instead of raising
        // SIGPIPE, which by default would end the whole process.
        ssize_t n = sending ? ::send(fd, data + done, length - done, MSG_NOSIGNAL)
                            : ::recv(fd, data + done, length - done, 0);
        // Zero from recv means the peer closed, and an expired socket timeout arrives as a
        // negative result; both end the transfer, while an interrupted call is retried.
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void setTimeouts(int fd)
{
    timeval tv{kTcpTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Without TCP_NODELAY the kernel may hold a small message back until earlier data is
    // acknowledged, which would distort the round trips.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

DownloadResult runGtlsDownload(const std::string& workDir, const std::string& keyFile,
                               const std::string& certFile, size_t bytes)
{
    DownloadResult result;
    const std::string server =
        nalo::testsupport::findProgram({"/usr/sbin/gtlsserver", "/usr/bin/gtlsserver"});
    const std::string client =
        nalo::testsupport::findProgram({"/usr/bin/gtlsclient", "/usr/sbin/gtlsclient"});
    if (server.empty() || client.empty()) {
        result.error = "gtlsserver/gtlsclient not installed";
        return result;
    }
    const std::string docRoot = workDir + "/htdocs";
    const std::string downloads = workDir + "/downloads";
    std::filesystem::create_directories(docRoot);
    std::filesystem::create_directories(downloads);
    {
        // The inner scope closes the stream, and so flushes it, before the server starts. A size
        // of 2500000 is written as two chunks of 1048576 and one of 402848.
        std::ofstream blob(docRoot + "/blob", std::ios::binary);
        std::string chunk(1 << 20, 'q');
        for (size_t left = bytes; left > 0;) {
            const size_t n = std::min(left, chunk.size());
            blob.write(chunk.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
    PeerProcess serverProcess(server, {"-q", "-d", docRoot, "127.0.0.1", "0", keyFile, certFile},
                              workDir + "/gtlsserver.log");
    const uint16_t port = serverProcess.waitUdpPort(kPeerStartTimeout);
    if (port == 0) {
        result.error = "gtlsserver did not start";
        return result;
    }
    const std::string uri = "https://127.0.0.1:" + std::to_string(port) + "/blob";
    const auto start = std::chrono::steady_clock::now();
    PeerProcess clientProcess(client,
                              {"-q", "--exit-on-all-streams-close", "--download", downloads, "127.0.0.1",
                               std::to_string(port), uri},
                              workDir + "/gtlsclient.log");
    const std::optional<int> status = clientProcess.waitExit(kDownloadTimeout);
    result.elapsed = std::chrono::steady_clock::now() - start;
    std::error_code ec;
    // The error_code overload does not throw, so a missing file ends up as "nothing" in the
    // message below.
    const auto downloaded = std::filesystem::file_size(downloads + "/blob", ec);
    if (!status) {
        result.error = "gtlsclient did not finish in time";
    } else if (ec || downloaded != bytes) {
        result.error =
            "gtlsclient downloaded " + (ec ? std::string("nothing") : std::to_string(downloaded)) + " bytes";
    } else {
        result.ok = true;
        result.bytes = bytes;
    }
    return result;
}

std::vector<double> runTcpPingPong(size_t messageBytes, size_t messages, std::string& error)
{
    std::vector<double> roundTrips;
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port is still zero, so bind picks a free port; getsockname writes it back into address,
    // which connect uses later.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = "tcp listen failed";
        return roundTrips;
    }
    // The socket already listens, so connect can succeed before accept4 runs. The thread borrows
    // listener by reference and must be joined before that goes out of scope.
    std::thread echo([&listener, messageBytes, messages] {
        UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer.valid()) return;
        setTimeouts(peer.get());
        std::vector<char> buffer(messageBytes);
        for (size_t i = 0; i < messages; ++i) {
            if (!ioAll(peer.get(), buffer.data(), buffer.size(), false) ||
                !ioAll(peer.get(), buffer.data(), buffer.size(), true)) {
                return;
            }
        }
    });
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = "tcp connect failed";
    } else {
        setTimeouts(fd.get());
        std::vector<char> buffer(messageBytes, 'p');
        for (size_t i = 0; i < messages; ++i) {
            const auto start = std::chrono::steady_clock::now();
            if (!ioAll(fd.get(), buffer.data(), buffer.size(), true) ||
                !ioAll(fd.get(), buffer.data(), buffer.size(), false)) {
                error = "tcp echo failed at message " + std::to_string(i);
                break;
            }
            // Reached only after the full echo, so a failure at message 3 leaves three samples,
            // for messages 0 to 2.
            roundTrips.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
    }
    fd.reset(); // ends the echo thread's read if we stopped early
    echo.join();
    return roundTrips;
}

} // namespace nalo::bench
