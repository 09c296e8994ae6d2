/*
 * Builds the fixtures that the client's end-to-end tests run on: certificates on disk, a media
 * server, an initialized client, and receivers that gather what is echoed. The certificate sets
 * live in function-local statics that prepareTestCertificates() fills, so it has to run before a
 * server starts with the default certificate or the CA bundle path is read. After that a test
 * starts a server, makes a client, registers callbacks, connects and waits with a bound. Echoed
 * data crosses from the transport's threads to the test thread through Receiver, whose mutex
 * guards both of its vectors.
 */
#include "tests/client_e2e/e2eSupport.h"

#include "tests/support/media/mediaServerInTest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace nalo::client_e2e {

namespace {

// Empty until prepareTestCertificates() emplaces it; dereferencing it earlier is undefined. As a
// static it lasts until the process exits, so the certificate paths handed out stay backed by a
// live directory object.
std::optional<certgen::TempDirectory>& certificateDirectory()
{
    static std::optional<certgen::TempDirectory> directory;
    return directory;
}

struct TrustedSets {
    certgen::CertificateSet main, expired, wrongName;
    std::string bundle;
};

TrustedSets& trustedSets()
{
    static TrustedSets sets;
    return sets;
}

// The text goes through a string stream because inserting an empty or unopened file's rdbuf() sets
// failbit on the destination. Here that hits the temporary stream and not out, so the CAs that
// follow are still written.
void appendFile(std::ofstream& out, const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    out << text.str();
}

} // namespace

// Exceptions are not caught here; the test main turns them into a message and exit status 1.
void prepareTestCertificates()
{
    certificateDirectory().emplace("nalo-client-e2e");
    const std::string& directory = certificateDirectory()->path();
    TrustedSets& sets = trustedSets();
    sets.main = testsupport::makeCertificates(directory);

    // Each extra set has a CA of its own name, so a verifier never mixes
    // up the issuers.
    certgen::CertOptions expired;
    expired.caCommonName = "Nalo Test CA (expired leaf)";
    // The validity window opens 48 hours ago and lasts 24, so it closed 24 hours ago.
    expired.notBeforeOffset = -std::chrono::hours(48);
    expired.validFor = std::chrono::hours(24);
    expired.filePrefix = "expired-";
    sets.expired = certgen::generateCaSigned(directory, expired);

    certgen::CertOptions wrongName;
    wrongName.caCommonName = "Nalo Test CA (other host)";
    wrongName.names = {"media.nalo-other.example"};
    // The sets share one directory, so each extra set needs a prefix of its own to keep its files
    // apart.
    wrongName.filePrefix = "wrong-name-";
    sets.wrongName = certgen::generateCaSigned(directory, wrongName);

    sets.bundle = certificateDirectory()->file("trusted-cas.pem");
    std::ofstream out(sets.bundle);
    for (const certgen::CertificateSet* set : {&sets.main, &sets.expired, &sets.wrongName}) {
        appendFile(out, set->caCertFile);
    }
}

const certgen::CertificateSet& testCertificates()
{
    return trustedSets().main;
}

const certgen::CertificateSet& expiredCertificates()
{
    return trustedSets().expired;
}

const certgen::CertificateSet& wrongNameCertificates()
{
    return trustedSets().wrongName;
}

const std::string& trustedCaBundle()
{
    return trustedSets().bundle;
}

std::unique_ptr<tools::MediaServer> startMediaServer(uint32_t idleTimeoutMs, bool verbose,
                                                     const certgen::CertificateSet* certs)
{
    tools::MediaServerOptions options = testsupport::mediaServerOptions(certs);
    options.idleTimeoutMs = idleTimeoutMs;
    options.verbose = verbose;
    return testsupport::startTestMediaServer(options);
}

const char* roleName(Role role)
{
    switch (role) {
    case Role::Default: return "default";
    case Role::Player: return "player";
    case Role::Kinect: return "kinect";
    case Role::Cg: return "cg";
    }
    // Reached only if role holds a value outside the four enumerators.
    return "?";
}

// The role and VV mode are set before initialize(). A failure there is recorded as non-fatal,
// since a fatal gtest assertion cannot be used in a function that returns a value; callers must
// therefore check for null.
std::unique_ptr<NaloQuicClient> makeClient(Role role, bool vvMode)
{
    auto client = std::make_unique<NaloQuicClient>("", "", true, 0);
    switch (role) {
    case Role::Default: break;
    case Role::Player: client->setClientAsPlayer(); break;
    case Role::Kinect: client->setClientAsKinect(); break;
    case Role::Cg: client->setClientAsCG(); break;
    }
    client->setVVMode(vvMode);
    if (!client->initialize()) {
        ADD_FAILURE() << "initialize() failed";
        return nullptr;
    }
    return client;
}

testsupport::UniqueFd boundUdpSocket(uint16_t* port)
{
    testsupport::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot bind a loopback UDP socket";
        return fd;
    }
    // sin_port was left at zero, so the kernel picked the port at bind time and it has to be read
    // back.
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

// The predicate runs at least once, even with a zero timeout, and once more after the deadline, so
// a condition that turns true at the last moment still counts. The wait can overrun: with a 12 ms
// timeout the polls fall at about 0, 5, 10 and 15 ms, and the last one ends it.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

::testing::AssertionResult connectAndWait(NaloQuicClient& client, uint16_t port)
{
    if (!client.connect("127.0.0.1", port)) {
        return ::testing::AssertionFailure() << "connect() to 127.0.0.1:" << port << " reported false";
    }
    // A true result from connect() does not mean the handshake is done; it can still fail
    // afterwards, so the state is polled.
    if (!waitUntil([&client] { return client.isConnected(); }, kConnectTimeout)) {
        return ::testing::AssertionFailure() << "isConnected() stayed false for " << kConnectTimeout.count()
                                             << " ms after connect() to 127.0.0.1:" << port;
    }
    return ::testing::AssertionSuccess();
}

std::vector<uint8_t> patternBytes(uint64_t offset, size_t length, uint8_t salt)
{
    // A prime period keeps the pattern from lining up with any buffer or
    // packet size, so a misplaced chunk shows.
    constexpr uint64_t kPeriod = 251;
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        // The value depends on the absolute offset, so chunks made separately join into the same
        // flow. The cast wraps at 256: with salt 7, offset 250 gives 257, stored as 1, and offset
        // 251 starts the period again at 7.
        bytes[i] = static_cast<uint8_t>((offset + i) % kPeriod + salt);
    }
    return bytes;
}

std::vector<uint8_t> imuSample(uint32_t sequence)
{
    std::vector<uint8_t> sample = patternBytes(uint64_t(sequence) * kImuSampleBytes, kImuSampleBytes, 7);
    // Overwrites the first four filler bytes with the sequence in host byte order. Sample 3 starts
    // at offset 192, so its byte 4 is 196 + 7 = 203.
    std::memcpy(sample.data(), &sequence, sizeof sequence);
    return sample;
}

// Callbacks and beforeConnect() come ahead of the connect, so no echoed data can arrive
// unobserved. A failed assertion leaves SetUp early; gtest then skips the test body but still runs
// TearDown, where resetting a null client is harmless.
void EchoClientTest::SetUp()
{
    server_ = startMediaServer();
    ASSERT_NE(server_, nullptr);
    client_ = makeClient(Role::Kinect);
    ASSERT_NE(client_, nullptr);
    client_->registerCallback("vid_", Receiver::callbackOf(video_));
    client_->registerCallback("imu_", Receiver::callbackOf(imu_));
    beforeConnect();
    ASSERT_TRUE(connectAndWait(*client_, server_->port()));
}

std::function<void(unsigned char*, unsigned long)>
Receiver::callbackOf(const std::shared_ptr<Receiver>& receiver)
{
    return [receiver](unsigned char* data, unsigned long length) { receiver->add(data, length); };
}

// Bytes and call size change under one lock, so a reader never sees one without the other. An
// empty call is recorded as size 0 without touching data. Notifying after the unlock spares a
// woken waiter from blocking on the mutex, and all waiters are woken because byte and call waits
// share the condition variable.
void Receiver::add(const unsigned char* data, unsigned long length)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (length > 0) bytes_.insert(bytes_.end(), data, data + length);
        callSizes_.push_back(length);
    }
    changed_.notify_all();
}

// The count is the total since the receiver was made, so data that came before the call satisfies
// it. To wait for 500 more after 1000 bytes, pass 1500. False means the timeout passed first.
bool Receiver::waitForBytes(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return bytes_.size() >= count; });
}

bool Receiver::waitForCalls(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return callSizes_.size() >= count; });
}

// Returns a copy, so the test can compare at leisure while the transport's threads keep adding.
std::vector<uint8_t> Receiver::bytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

size_t Receiver::byteCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_.size();
}

size_t Receiver::callCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return callSizes_.size();
}

std::vector<size_t> Receiver::callSizes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return callSizes_;
}

// Entries with the same channel name are added together, and a name that matches none yields zero
// for both directions.
ServerBytes serverBytes(const tools::MediaServer& server, const std::string& channel)
{
    ServerBytes total;
    for (const tools::ChannelStats& stats : server.stats()) {
        if (stats.channel == channel) {
            total.in += stats.bytesIn;
            total.out += stats.bytesOut;
        }
    }
    return total;
}

} // namespace nalo::client_e2e
