// Shared pieces of the client's end-to-end tests: the certificate every test
// server presents (trusted through SSL_CERT_FILE, as a device trusts its
// store), the media server as an echo peer, clients in a role, receivers that
// the transport's threads fill, and bounded waits.
#pragma once

#include "quicclient/client/NaloQuicClient.h"
#include "tests/support/uniqueFd.h"
#include "tools/certgen/certgen.h"
#include "tools/mediaserver/mediaServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nalo::client_e2e {

using namespace std::chrono_literals;
using quicclient::client::NaloQuicClient;

// A healthy loopback handshake takes milliseconds, even under the sanitizers;
// this only bounds a failure.
constexpr std::chrono::milliseconds kConnectTimeout{10000};
// Bounds every wait for echoed bytes (a few MiB take well under a second).
constexpr std::chrono::milliseconds kEchoTimeout{20000};
// isConnected has no event to wait on, so it is polled at this period.
constexpr std::chrono::milliseconds kPollInterval{5};

// The certificate set of this test process: a CA and a leaf for localhost,
// 127.0.0.1 and ::1. Made once by the test main, which also points
// SSL_CERT_FILE at trustedCaBundle() before any client exists.
const certgen::CertificateSet& testCertificates();
// Two more sets whose CAs are trusted too, with leaves a client must still
// refuse: one that expired a day ago, one issued for another host name.
const certgen::CertificateSet& expiredCertificates();
const certgen::CertificateSet& wrongNameCertificates();
// One PEM file with the CAs of the three sets.
const std::string& trustedCaBundle();
void prepareTestCertificates(); // called once by the test main

// The media server on a loopback ephemeral port with the test certificate
// (or another set; none: a throwaway self-signed certificate).
std::unique_ptr<tools::MediaServer>
startMediaServer(uint32_t idleTimeoutMs = 30000, bool verbose = false,
                 const certgen::CertificateSet* certs = &testCertificates());

enum class Role { Default, Player, Kinect, Cg };
const char* roleName(Role role);

// An initialized client in a role (Default: no role setter called).
std::unique_ptr<NaloQuicClient> makeClient(Role role = Role::Player, bool vvMode = false);

// Polls pred every kPollInterval until it holds or timeout passes.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// A UDP socket bound to 127.0.0.1 on a port of its own (*port tells which):
// kept and never read, a server that never answers; closed at once, a port
// nothing listens on. An invalid fd (and a test failure) when the kernel
// refuses.
testsupport::UniqueFd boundUdpSocket(uint16_t* port);

// connect() and then the bounded wait for isConnected().
::testing::AssertionResult connectAndWait(NaloQuicClient& client, uint16_t port);

// Deterministic bytes keyed to their offset in a flow, so an echo can be
// checked against what was sent without keeping copies.
std::vector<uint8_t> patternBytes(uint64_t offset, size_t length, uint8_t salt = 0);

// Collects what a channel or test callback receives, on the transport's
// threads, and lets the test wait for an amount of it.
class Receiver {
public:
    // The callback to register; it keeps the receiver alive by itself.
    static std::function<void(unsigned char*, unsigned long)>
    callbackOf(const std::shared_ptr<Receiver>& receiver);

    bool waitForBytes(size_t count, std::chrono::milliseconds timeout = kEchoTimeout);
    bool waitForCalls(size_t count, std::chrono::milliseconds timeout = kEchoTimeout);
    std::vector<uint8_t> bytes() const;
    size_t byteCount() const;
    size_t callCount() const; // every call, including empty ones
    std::vector<size_t> callSizes() const;

private:
    void add(const unsigned char* data, unsigned long length);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint8_t> bytes_;
    std::vector<size_t> callSizes_;
};

// One 64-byte "imu_" motion sample: its sequence number, then filler keyed
// to its offset in the channel's flow (sequence * 64).
constexpr size_t kImuSampleBytes = 64;
std::vector<uint8_t> imuSample(uint32_t sequence);

// A media server and a Kinect client connected to it, with receivers
// registered for "vid_" and "imu_". A test that needs more set up before the
// connect overrides beforeConnect().
class EchoClientTest : public ::testing::Test {
protected:
    void SetUp() override;
    // The client goes first, so no callback of it outlives what a subclass
    // declared for it.
    void TearDown() override { client_.reset(); }
    virtual void beforeConnect() {}

    std::shared_ptr<Receiver> video_ = std::make_shared<Receiver>();
    std::shared_ptr<Receiver> imu_ = std::make_shared<Receiver>();
    std::unique_ptr<tools::MediaServer> server_;
    std::unique_ptr<NaloQuicClient> client_; // declared last: destroyed first
};

// Sum of the media server's byte counts for one channel name.
struct ServerBytes {
    uint64_t in = 0, out = 0;
};
ServerBytes serverBytes(const tools::MediaServer& server, const std::string& channel);

} // namespace nalo::client_e2e
