// What every hostile-peer case needs: the media server under attack (with a
// certificate the well-behaved client trusts through SSL_CERT_FILE), the
// well-behaved client's echo check, raw UDP sockets for the attacker, and
// bounded waits.
#pragma once

#include "tools/certgen/certgen.h"
#include "tools/mediaserver/mediaServer.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nalo::hostile {

using namespace std::chrono_literals;

// A loopback handshake and a 256 KiB echo take milliseconds, even under the
// sanitizers; these only bound a failure.
constexpr std::chrono::milliseconds kConnectTimeout{10000};
constexpr std::chrono::milliseconds kEchoTimeout{20000};
// The server under attack drops an idle connection after this; a client
// that completed its handshake and vanished is gone after it.
constexpr uint32_t kServerIdleTimeoutMs = 5000;
// Half-open handshakes end on the server's handshake timeout (10 s by
// default), idle connections on the idle timeout above: while connections
// remain, one must end at least this often.
constexpr std::chrono::milliseconds kDrainStall{20000};
// However slow the machine, draining ends within this.
constexpr std::chrono::milliseconds kDrainCeiling{120000};

// Made by the test main before any thread exists; SSL_CERT_FILE names its CA.
const certgen::CertificateSet& testCertificates();
void prepareTestCertificates();

// The media server on a loopback ephemeral port, idle timeout kServerIdleTimeoutMs.
std::unique_ptr<tools::MediaServer> startMediaServer();

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// What a well-behaved client streams: frames on "vid_" and 64-byte samples
// on "imu_", interleaved, all at once or paced over `spread`.
struct EchoPlan {
    size_t frames = 16;
    size_t frameBytes = 16 * 1024;
    size_t imuSamples = 20;
    std::chrono::milliseconds spread{0};
    std::chrono::milliseconds echoTimeout = kEchoTimeout;
};

// A client in the player role connects, opens "vid_" and "imu_", streams the
// plan and must get every byte back unchanged within the bounds. Closes its
// connection before returning.
::testing::AssertionResult wellBehavedEcho(uint16_t port, const EchoPlan& plan = {});

// The server's open connections drop to zero, one at least every `stall`,
// all within kDrainCeiling.
::testing::AssertionResult drainsToZero(const tools::MediaServer& server,
                                        std::chrono::milliseconds stall = kDrainStall);

// A non-blocking UDP socket on 127.0.0.1 (its own ephemeral source port),
// counting what it sends and what comes back from the port it sends to.
class RawUdp {
public:
    RawUdp();
    ~RawUdp();
    RawUdp(const RawUdp&) = delete;
    RawUdp& operator=(const RawUdp&) = delete;
    bool sendTo(uint16_t port, const std::vector<uint8_t>& datagram);
    // Reads whatever has arrived; returns the bytes received so far in all.
    uint64_t drain();
    // Waits (bounded) for one datagram and returns it (counted as drain()
    // counts); empty on timeout.
    std::vector<uint8_t> receive(std::chrono::milliseconds timeout);
    uint64_t bytesSent() const { return sent_; }
    uint64_t datagramsReceived() const { return datagrams_; }
    // Of those, QUIC v1 Retry packets.
    uint64_t retriesReceived() const { return retries_; }
    uint16_t port() const;

private:
    // The next datagram from the port sendTo last sent to (from anyone
    // before the first send); others are dropped unread. -1 when none waits.
    ssize_t readFromPeer(uint8_t* buffer, size_t size);
    void count(const uint8_t* data, size_t length);
    int fd_ = -1;
    uint16_t peerPort_ = 0;
    uint64_t sent_ = 0;
    uint64_t received_ = 0;
    uint64_t datagrams_ = 0;
    uint64_t retries_ = 0;
};

// The first datagram of `count` real client handshakes (each an Initial
// with a full ClientHello for the "player" role, under its own destination
// id), caught on a local socket; the clients are abandoned at once. Each
// replayed to the server starts a handshake no one will finish.
std::vector<std::vector<uint8_t>> clientInitials(size_t count);

// This process's resident memory.
uint64_t residentBytes();

// Deterministic pseudo-random bytes (a fixed generator, so failures repeat).
std::vector<uint8_t> noise(size_t length, uint32_t seed);
// A long-header Initial of `length` bytes: QUIC v1, a fresh 8-byte
// destination id from `seed`, a source id, the token (none by default), and
// a payload that is not a valid encryption (so no handshake can follow).
std::vector<uint8_t> bogusInitial(uint32_t seed, size_t length = 1200,
                                  const std::vector<uint8_t>& token = {});

} // namespace nalo::hostile
