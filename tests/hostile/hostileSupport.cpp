#include "tests/hostile/hostileSupport.h"

#include "quicclient/client/NaloQuicClient.h"
#include "tests/support/media/mediaServerInTest.h"

#include <msquic.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace nalo::hostile {

namespace {

// Optional so that no directory is made during static initialization. It then lives as long as the
// process, because servers are started from the files generated in it.
std::optional<certgen::TempDirectory> certDirectory;
certgen::CertificateSet certificates;

constexpr auto kPollInterval = 5ms;

// What one channel's callback received, filled on the transport's threads.
class Collected {
public:
    // Appends to one run of bytes and forgets where each callback's piece ended: the echo may be
    // cut up differently from the sends, so only the joined bytes can be compared.
    void add(const unsigned char* data, unsigned long length)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.insert(bytes_.end(), data, data + length);
        changed_.notify_all();
    }
    // More than `count` bytes also satisfies the wait, so surplus bytes show only in the full
    // comparison afterwards. A count of 0 returns true at once.
    bool waitFor(size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return bytes_.size() >= count; });
    }
    // Returns a copy made under the lock, since a late callback may still grow the vector and move
    // its storage.
    std::vector<uint8_t> bytes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> pattern(size_t length, uint8_t salt)
{
    // A prime period so a misplaced chunk shows.
    std::vector<uint8_t> bytes(length);
    // Worked example: with salt 3 a stream begins with byte 3, and the second 16 KiB frame begins
    // at 16384 % 251 = 69, so with byte 72. Sums above 255 wrap, which does no harm to the
    // comparison.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i % 251 + salt);
    return bytes;
}

} // namespace

// The set is default-constructed until prepareTestCertificates() has run.
const certgen::CertificateSet& testCertificates()
{
    return certificates;
}

void prepareTestCertificates()
{
    certDirectory.emplace("nalo-hostile");
    certificates = testsupport::makeCertificates(certDirectory->path());
}

std::unique_ptr<tools::MediaServer> startMediaServer()
{
    tools::MediaServerOptions options = testsupport::mediaServerOptions(&certificates);
    options.idleTimeoutMs = kServerIdleTimeoutMs;
    return testsupport::startTestMediaServer(options);
}

// The predicate is tried before the clock, so one that already holds succeeds even with a zero
// timeout. It runs on the caller's thread every 5 ms, and the wait can overrun by about one such
// interval.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

::testing::AssertionResult wellBehavedEcho(uint16_t port, const EchoPlan& plan)
{
    using quicclient::client::NaloQuicClient;
    // Shared with the callbacks, which hold their own references: one that fires after an early
    // return still has a live object to write to.
    auto video = std::make_shared<Collected>();
    auto motion = std::make_shared<Collected>();
    {
        NaloQuicClient client("", "", true, 0);
        client.setClientAsPlayer();
        if (!client.initialize()) return ::testing::AssertionFailure() << "initialize failed";
        // Both callbacks are in place before connect(), so no echoed byte can arrive without a
        // receiver.
        client.registerCallback("vid_", [video](unsigned char* d, unsigned long n) { video->add(d, n); });
        client.registerCallback("imu_", [motion](unsigned char* d, unsigned long n) { motion->add(d, n); });
        if (!client.connect("127.0.0.1", port)) return ::testing::AssertionFailure() << "connect refused";
        if (!client.openStream("vid_") || !client.openStream("imu_"))
            return ::testing::AssertionFailure() << "openStream failed";
        // connect() returning true is not yet a finished handshake, hence the separate bounded
        // wait before the first send.
        if (!waitUntil([&] { return client.isConnected(); }, kConnectTimeout))
            return ::testing::AssertionFailure()
                   << "not connected within " << kConnectTimeout.count() << " ms";
        // Different salts, so bytes delivered on the wrong channel do not match either.
        const std::vector<uint8_t> frames = pattern(plan.frames * plan.frameBytes, 3);
        const std::vector<uint8_t> samples = pattern(64 * plan.imuSamples, 7);
        // The longer of the two streams sets the number of rounds. With the default plan, 16
        // frames and 20 samples, the last four rounds send samples only.
        const size_t rounds = std::max(plan.frames, plan.imuSamples);
        // A plan with nothing to send would divide by zero. A spread of 3000 ms over 60 rounds
        // gives a gap of 50 ms.
        const std::chrono::milliseconds gap =
            rounds > 0 ? plan.spread / static_cast<long>(rounds) : std::chrono::milliseconds(0);
        // Every round's deadline is counted from this one instant, so a slow send does not push
        // back the rounds after it.
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < rounds; ++i) {
            if (i < plan.frames &&
                !client.send(frames.data() + i * plan.frameBytes, plan.frameBytes, 0, "vid_"))
                return ::testing::AssertionFailure() << "vid_ send refused at frame " << i;
            if (i < plan.imuSamples && !client.send(samples.data() + i * 64, 64, 0, "imu_"))
                return ::testing::AssertionFailure() << "imu_ send refused at sample " << i;
            // Pacing, as a device's capture clock does; nothing waits on it.
            std::this_thread::sleep_until(start + gap * static_cast<long>(i + 1));
        }
        // The waits run one after the other, each with the full echoTimeout, so together they may
        // take twice that.
        if (!video->waitFor(frames.size(), plan.echoTimeout) ||
            !motion->waitFor(samples.size(), plan.echoTimeout))
            return ::testing::AssertionFailure()
                   << "echo incomplete: vid_ " << video->bytes().size() << " of " << frames.size()
                   << ", imu_ " << motion->bytes().size() << " of " << samples.size();
        // Equality also catches surplus bytes, which waitFor() lets through.
        if (video->bytes() != frames) return ::testing::AssertionFailure() << "vid_ echo differs";
        if (motion->bytes() != samples) return ::testing::AssertionFailure() << "imu_ echo differs";
        client.closeConnections();
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult drainsToZero(const tools::MediaServer& server, std::chrono::milliseconds stall)
{
    // A loaded machine (the sanitizers, parallel tests) may take far longer
    // than the timeouts to work through a thousand handshakes, so the bound
    // is on progress: the count must keep falling. A connection that never
    // ends stops the count for longer than any timeout it could be waiting on.
    using Clock = std::chrono::steady_clock;
    const auto ceiling = Clock::now() + kDrainCeiling;
    size_t last = server.connectionCount();
    auto lastFall = Clock::now();
    while (last != 0) {
        const auto now = Clock::now();
        if (now - lastFall >= stall || now >= ceiling) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastFall);
            return ::testing::AssertionFailure()
                   << last << " connections still open, none ended in the last " << waited.count() << " ms";
        }
        std::this_thread::sleep_for(kPollInterval);
        const size_t count = server.connectionCount();
        // Only a fall restarts the stall clock. `last` follows rises too, so going from 10 to 12
        // to 11 counts as progress at the last step.
        if (count < last) lastFall = Clock::now();
        last = count;
    }
    return ::testing::AssertionSuccess();
}

RawUdp::RawUdp()
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one and port() reads it back. Binding here lets
    // clientInitials() hand out the port of a socket that has sent nothing.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0) ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
}

RawUdp::~RawUdp()
{
    if (fd_ >= 0) ::close(fd_);
}

bool RawUdp::sendTo(uint16_t port, const std::vector<uint8_t>& datagram)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const ssize_t n =
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // A refused or short send leaves the counters and the peer port as they were. The socket does
    // not block, so a full send buffer also ends here.
    if (n != static_cast<ssize_t>(datagram.size())) return false;
    sent_ += datagram.size();
    // From now on only this port's datagrams are accepted; late replies from an earlier target are
    // dropped.
    peerPort_ = port;
    return true;
}

ssize_t RawUdp::readFromPeer(uint8_t* buffer, size_t size)
{
    // The source port came from the kernel's ephemeral range, where another
    // test process may have just had a peer that still sends to it: only the
    // server this socket talks to counts.
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0 || peerPort_ == 0) return n; // a socket that only listens takes anyone
        if (from.sin_family == AF_INET && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
            ntohs(from.sin_port) == peerPort_)
            return n;
    }
}

uint64_t RawUdp::drain()
{
    // Larger than any UDP payload over IPv4, so no datagram is cut and the byte count is exact.
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = readFromPeer(buffer, sizeof buffer);
        if (n < 0) break;
        count(buffer, static_cast<size_t>(n));
    }
    return received_;
}

std::vector<uint8_t> RawUdp::receive(std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::vector<uint8_t> datagram(65536);
    ssize_t n = -1;
    while (n < 0) {
        // Worked out anew on each pass, so datagrams dropped from other senders cannot stretch the
        // wait past the deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
        // poll() may have woken for a stranger's datagram. That one is dropped, -1 comes back, and
        // the loop waits again for the time left.
        n = readFromPeer(datagram.data(), datagram.size());
    }
    datagram.resize(static_cast<size_t>(n));
    count(datagram.data(), datagram.size());
    return datagram;
}

void RawUdp::count(const uint8_t* data, size_t length)
{
    received_ += length;
    ++datagrams_;
    // A long header (0x80) of version 1 whose type bits (0x30) say Retry.
    const bool retry = length > 5 && (data[0] & 0xb0) == 0xb0 && data[1] == 0 && data[2] == 0 &&
                       data[3] == 0 && data[4] == 1;
    // The mask ignores the other header bits: 0xf0 & 0xb0 is 0xb0 and counts, while the 0xc3 of an
    // Initial gives 0x80 and does not.
    if (retry) ++retries_;
}

uint16_t RawUdp::port() const
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

std::vector<uint8_t> noise(size_t length, uint32_t seed)
{
    std::vector<uint8_t> bytes(length);
    // The + 1 gives seed 0 the state 1. A state of zero would stay zero through every shift and
    // xor below.
    uint32_t state = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<uint8_t>(state);
    }
    return bytes;
}

std::vector<uint8_t> bogusInitial(uint32_t seed, size_t length, const std::vector<uint8_t>& token)
{
    // A long header of type Initial, version 1 in four bytes, then the length of the destination
    // id.
    std::vector<uint8_t> packet = {0xc3, 0, 0, 0, 1, 8};
    const std::vector<uint8_t> ids = noise(16, seed);
    packet.insert(packet.end(), ids.begin(), ids.begin() + 8); // destination id
    packet.push_back(8);
    packet.insert(packet.end(), ids.begin() + 8, ids.end()); // source id
    packet.push_back(static_cast<uint8_t>(token.size()));    // a 1-byte length: tokens under 64 bytes
    packet.insert(packet.end(), token.begin(), token.end());
    // With the defaults 24 bytes are in place, so rest is 1200 - 24 - 2 = 1174 (0x496), written as
    // 0x44 0x96. The subtraction is unsigned: `length` must be at least 26 plus the token's size.
    const size_t rest = length - packet.size() - 2;
    packet.push_back(static_cast<uint8_t>(0x40 | (rest >> 8))); // 2-byte length
    packet.push_back(static_cast<uint8_t>(rest));
    // Another seed than the ids', or the payload would begin by repeating them.
    const std::vector<uint8_t> payload = noise(rest, seed + 1);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

namespace {

QUIC_STATUS QUIC_API ignoreConnectionEvents(HQUIC, void*, QUIC_CONNECTION_EVENT*)
{
    return QUIC_STATUS_SUCCESS;
}

} // namespace

// Starts real clients one at a time against a socket that never answers and keeps the first
// datagram of each. Any failure ends the loop early, so the result may hold fewer than `count`
// entries.
std::vector<std::vector<uint8_t>> clientInitials(size_t count)
{
    std::vector<std::vector<uint8_t>> initials;
    const QUIC_API_TABLE* api = nullptr;
    if (QUIC_FAILED(MsQuicOpenVersion(QUIC_API_VERSION_2, reinterpret_cast<const void**>(&api))))
        return initials;
    HQUIC registration = nullptr;
    HQUIC configuration = nullptr;
    static const char kRole[] = "player";
    // The length is 6: ALPN names are counted, so the terminating zero is left out.
    QUIC_BUFFER alpn{sizeof kRole - 1, reinterpret_cast<uint8_t*>(const_cast<char*>(kRole))};
    QUIC_CREDENTIAL_CONFIG credentials;
    std::memset(&credentials, 0, sizeof credentials);
    credentials.Type = QUIC_CREDENTIAL_TYPE_NONE;
    credentials.Flags = QUIC_CREDENTIAL_FLAG_CLIENT;
    // Never sends, so its peer port stays 0 and it accepts datagrams from whatever source port a
    // client uses.
    RawUdp sink;
    if (QUIC_SUCCEEDED(api->RegistrationOpen(nullptr, &registration)) &&
        QUIC_SUCCEEDED(api->ConfigurationOpen(registration, &alpn, 1, nullptr, 0, nullptr, &configuration)) &&
        QUIC_SUCCEEDED(api->ConfigurationLoadCredential(configuration, &credentials))) {
        for (size_t i = 0; i < count; ++i) {
            HQUIC connection = nullptr;
            if (QUIC_FAILED(api->ConnectionOpen(registration, ignoreConnectionEvents, nullptr, &connection)))
                break;
            const bool started = QUIC_SUCCEEDED(api->ConnectionStart(
                connection, configuration, QUIC_ADDRESS_FAMILY_INET, "127.0.0.1", sink.port()));
            std::vector<uint8_t> initial = started ? sink.receive(kConnectTimeout) : std::vector<uint8_t>();
            // A silent shutdown sends the peer nothing. A closing packet would land in the sink
            // and be taken for the next client's Initial.
            api->ConnectionShutdown(connection, QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT, 0);
            api->ConnectionClose(connection);
            // Tested only after the connection is closed, so that leaving the loop leaks no
            // handle.
            if (initial.empty()) break;
            initials.push_back(std::move(initial));
        }
    }
    // Children go before their parents: connections, configuration, registration, then the
    // library. A handle still null was never opened.
    if (configuration) api->ConfigurationClose(configuration);
    if (registration) api->RegistrationClose(registration);
    MsQuicClose(api);
    return initials;
}

// Returns 0 both when the file cannot be opened and when it has no VmRSS line. The kernel reports
// KiB, so 2048 there becomes 2097152 bytes.
uint64_t residentBytes()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmRSS: %llu kB", &kib) == 1) break;
    std::fclose(status);
    return kib * 1024;
}

} // namespace nalo::hostile
