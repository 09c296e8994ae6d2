// Pure pieces of the media server: role detection from the client's ALPN
// list and the command-line parser.
#include "mediaServerCli.h"
#include "roleAlpn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace nalo::tools;

std::vector<uint8_t> wire(const std::vector<std::string>& entries)
{
    std::vector<uint8_t> out;
    for (const std::string& e : entries) {
        out.push_back(static_cast<uint8_t>(e.size()));
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

TEST(RoleAlpn, LastEntryOfTheClientListIsTheRole)
{
    for (const char* role : {"player", "kinect", "cg"}) {
        const auto list = wire({"h3-29", "hq-29", "h3", "h2", role});
        const auto last = lastAlpnEntry(list.data(), list.size());
        ASSERT_TRUE(last.has_value()) << role;
        EXPECT_EQ(*last, role);
        EXPECT_TRUE(isKnownRole(*last));
    }
}

TEST(RoleAlpn, MalformedListsGiveNothing)
{
    const std::vector<std::vector<uint8_t>> cases = {
        {},                         // empty
        {6, 'p', 'l', 'a'},         // entry runs past the end
        {2, 'h', '3', 0},           // zero-length entry
        {2, 'h', '3', 9, 'c', 'g'}, // last entry truncated
    };
    for (const auto& c : cases) EXPECT_FALSE(lastAlpnEntry(c.data(), c.size()).has_value());
    EXPECT_FALSE(lastAlpnEntry(nullptr, 4).has_value());
}

TEST(RoleAlpn, OnlyTheThreeRolesAreKnown)
{
    EXPECT_FALSE(isKnownRole("h3"));
    EXPECT_FALSE(isKnownRole("Player"));
    EXPECT_FALSE(isKnownRole(""));
    EXPECT_EQ(roleAlpns(), (std::vector<std::string>{"player", "kinect", "cg"}));
}

TEST(MediaServerCli, ParsesOptions)
{
    MediaServerCommandLine cl;
    std::string error;
    ASSERT_TRUE(parseMediaServerArgs({"--bind", "::1", "--port", "4433", "--cert", "c.pem", "--key", "k.pem",
                                      "--idle-timeout", "5000", "--quiet"},
                                     cl, &error))
        << error;
    EXPECT_EQ(cl.options.bindAddress, "::1");
    EXPECT_EQ(cl.options.port, 4433);
    EXPECT_EQ(cl.options.certFile, "c.pem");
    EXPECT_EQ(cl.options.keyFile, "k.pem");
    EXPECT_EQ(cl.options.idleTimeoutMs, 5000u);
    EXPECT_FALSE(cl.options.verbose);
    EXPECT_FALSE(cl.showHelp);
}

TEST(MediaServerCli, RejectsBadInput)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "65536"}, {"--port", "-1"}, {"--port", "12x"},
        {"--port"},          {"--bogus"},      {"--idle-timeout", ""},
    };
    for (const auto& args : cases) {
        MediaServerCommandLine cl;
        std::string error;
        EXPECT_FALSE(parseMediaServerArgs(args, cl, &error)) << args[0];
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
