// The socket hook on a device with more than one network, as Linux shows
// it: the server lives in a network namespace of its own, reached only
// through a veth pair; the hook ties each client socket to the pair's near
// end with SO_BINDTODEVICE, as an Android app ties it to a chosen network.
// The hook sees every socket the client opens (the connect's and a
// migrate's) before it sends, its binding decides the route, and its refusal
// fails the connection with a reason. The namespace is made and removed by
// the test (root only; skipped otherwise).
#include "tests/client_e2e/e2eSupport.h"
#include "tests/support/clientStateWatcher.h"
#include "tests/support/peerProcess.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace nalo::client_e2e {
namespace {

using testsupport::StateWatcher;

using quicclient::client::ConnectionState;

constexpr std::chrono::milliseconds kServerStartTimeout{10000};
// The server owns its namespace, so any port is free there and no other
// process's packets can reach it.
constexpr uint16_t kServerPort = 4433;
constexpr int kSendFlagNone = 0;

int run(const std::string& command)
{
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A namespace with one end of a veth pair; the other end stays here. Names
// and the /30 (in 198.18.0.0/15, kept for tests of network devices) come
// from the process id, so test processes running side by side never meet.
class NamespacedLink {
public:
    NamespacedLink()
    {
        const unsigned id = static_cast<unsigned>(::getpid()) & 0x7fff;
        ns_ = "nalo-hook-" + std::to_string(::getpid());
        near_ = "nh" + std::to_string(id) + "a";
        far_ = "nh" + std::to_string(id) + "b";
        const std::string net =
            "198." + std::to_string(18 + (id >> 14)) + "." + std::to_string((id >> 6) & 0xff) + ".";
        const unsigned base = (id & 0x3f) << 2;
        nearAddress_ = net + std::to_string(base + 1);
        farAddress_ = net + std::to_string(base + 2);
        ok_ = run("ip netns add " + ns_) == 0 &&
              run("ip link add " + near_ + " type veth peer name " + far_) == 0 &&
              run("ip link set " + far_ + " netns " + ns_) == 0 &&
              run("ip addr add " + nearAddress_ + "/30 dev " + near_) == 0 &&
              run("ip link set " + near_ + " up") == 0 &&
              run("ip -n " + ns_ + " addr add " + farAddress_ + "/30 dev " + far_) == 0 &&
              run("ip -n " + ns_ + " link set " + far_ + " up") == 0 &&
              run("ip -n " + ns_ + " link set lo up") == 0;
    }
    ~NamespacedLink()
    {
        run("ip link del " + near_); // takes its peer with it
        run("ip netns del " + ns_);
    }
    NamespacedLink(const NamespacedLink&) = delete;
    NamespacedLink& operator=(const NamespacedLink&) = delete;

    bool ok() const { return ok_; }
    const std::string& ns() const { return ns_; }
    const std::string& nearDevice() const { return near_; }
    const std::string& farAddress() const { return farAddress_; }

private:
    std::string ns_, near_, far_, nearAddress_, farAddress_;
    bool ok_ = false;
};

// Binds each socket it is shown to one device, and remembers them.
struct DeviceBinder {
    std::string device;
    bool refuse = false;
    std::mutex mutex;
    std::vector<int> families;

    std::function<bool(int, int)> hook()
    {
        return [this](int fd, int family) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                families.push_back(family);
            }
            if (refuse) return false;
            return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                                static_cast<socklen_t>(device.size())) == 0;
        };
    }
    size_t calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return families.size();
    }
};

class SocketHookTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0 || run("ip netns list") != 0) {
            GTEST_SKIP() << "needs root and ip(8) to make a network namespace";
        }
        link_ = std::make_unique<NamespacedLink>();
        ASSERT_TRUE(link_->ok()) << "cannot set up namespace " << link_->ns();
        certgen::CertOptions options;
        options.names = {link_->farAddress()};
        options.caCommonName = "Nalo Namespace Test CA";
        certs_ = certgen::generateCaSigned(dir_.path(), options);
        server_ = std::make_unique<testsupport::PeerProcess>(
            "/usr/sbin/ip",
            std::vector<std::string>{"netns", "exec", link_->ns(), NALO_MEDIA_SERVER_PROGRAM, "--bind",
                                     link_->farAddress(), "--port", std::to_string(kServerPort), "--cert",
                                     certs_.certFile, "--key", certs_.keyFile},
            dir_.file("media-server.log"));
        ASSERT_TRUE(
            waitUntil([&] { return server_->log().find("port=") != std::string::npos; }, kServerStartTimeout))
            << server_->log();
    }
    void TearDown() override
    {
        if (server_) server_->stop();
        server_.reset();
        link_.reset();
    }

    std::unique_ptr<NaloQuicClient> clientWith(DeviceBinder& binder)
    {
        auto client = std::make_unique<NaloQuicClient>("", "", true, 0);
        // A short handshake timeout: a socket with no way out fails within the test's waits.
        client->setClientAsPlayer()->setTrustedCaFile(certs_.caCertFile.c_str())->setHandshakeTimeout(2000);
        EXPECT_TRUE(client->initialize());
        EXPECT_EQ(client->setSocketHook(binder.hook()), client.get());
        return client;
    }

    certgen::TempDirectory dir_{"nalo-socket-hook"};
    certgen::CertificateSet certs_;
    std::unique_ptr<NamespacedLink> link_;
    std::unique_ptr<testsupport::PeerProcess> server_;
};

TEST_F(SocketHookTest, BindsEverySocketToTheChosenNetwork)
{
    DeviceBinder binder;
    binder.device = link_->nearDevice();
    auto echo = std::make_shared<Receiver>();
    auto client = clientWith(binder);
    client->registerCallback("vid_", Receiver::callbackOf(echo));
    ASSERT_TRUE(client->connect(link_->farAddress().c_str(), kServerPort));
    ASSERT_TRUE(client->waitConnected(uint32_t(kConnectTimeout.count())))
        << client->lastFailure().reason << "\n"
        << server_->log();
    EXPECT_EQ(binder.calls(), 1u);
    {
        std::lock_guard<std::mutex> lock(binder.mutex);
        EXPECT_EQ(binder.families.front(), AF_INET);
    }
    ASSERT_TRUE(client->openStream("vid_"));
    const std::vector<uint8_t> first = patternBytes(0, 32 * 1024);
    ASSERT_TRUE(client->send(first.data(), first.size(), kSendFlagNone, "vid_"));
    ASSERT_TRUE(echo->waitForBytes(first.size()));

    // A move opens a new socket: the hook binds it too, and data still flows.
    ASSERT_TRUE(client->migrate());
    EXPECT_EQ(binder.calls(), 2u);
    const std::vector<uint8_t> second = patternBytes(first.size(), 32 * 1024);
    ASSERT_TRUE(client->send(second.data(), second.size(), kSendFlagNone, "vid_"));
    ASSERT_TRUE(echo->waitForBytes(first.size() + second.size()));
}

TEST_F(SocketHookTest, TheHooksBindingDecidesTheRoute)
{
    // Tied to loopback, the socket has no way to the namespace.
    DeviceBinder binder;
    binder.device = "lo";
    auto client = clientWith(binder);
    ASSERT_TRUE(client->connect(link_->farAddress().c_str(), kServerPort));
    EXPECT_FALSE(client->waitConnected(uint32_t(kConnectTimeout.count())));
    EXPECT_EQ(client->connectionState(), ConnectionState::Failed);
    EXPECT_EQ(binder.calls(), 1u);
}

TEST_F(SocketHookTest, RefusalFailsTheConnectionWithItsReason)
{
    DeviceBinder binder;
    binder.refuse = true;
    auto client = clientWith(binder);
    auto watcher = StateWatcher::watch(*client);
    ASSERT_TRUE(client->connect(link_->farAddress().c_str(), kServerPort));
    EXPECT_FALSE(client->waitConnected(uint32_t(kConnectTimeout.count())));
    EXPECT_EQ(client->lastFailure().reason, "socket refused by the socket hook");
    EXPECT_EQ(client->lastFailure().status, QUIC_STATUS_USER_CANCELED);
    EXPECT_EQ(binder.calls(), 1u);
    ASSERT_TRUE(watcher->waitFor(ConnectionState::Failed, kConnectTimeout).has_value());
    EXPECT_EQ(watcher->states(),
              (std::vector<ConnectionState>{ConnectionState::Connecting, ConnectionState::Failed}));
}

} // namespace
} // namespace nalo::client_e2e
