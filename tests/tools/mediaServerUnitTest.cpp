// Pure pieces of the media server: role detection from the client's ALPN
// list, the command-line parser and the ticket key file.
#include "mediaServerCli.h"
#include "roleAlpn.h"
#include "ticketKeyFile.h"
#include "tools/certgen/certgen.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace nalo::tools;

// Encodes names in the ALPN wire form: a length byte, then the bytes of the name, with no total in
// front. For example {"h3", "cg"} becomes 2 h 3 2 c g. The length is cut to one byte, so entries
// must stay at or below 255 bytes for the prefix to match.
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
        // The role sits behind four protocol names, so a parser that returned the first entry or
        // stopped early would fail.
        const auto list = wire({"h3-29", "hq-29", "h3", "h2", role});
        const auto last = lastAlpnEntry(list.data(), list.size());
        // This has to be an ASSERT, because the next lines dereference the optional.
        ASSERT_TRUE(last.has_value()) << role;
        EXPECT_EQ(*last, role);
        EXPECT_TRUE(isKnownRole(*last));
    }
}

TEST(RoleAlpn, MalformedListsGiveNothing)
{
    // In the last row the first entry, "h3", is well formed, but the next length byte claims 9
    // bytes with 2 left. The whole list must then give nothing, not the last entry that could
    // still be read.
    const std::vector<std::vector<uint8_t>> cases = {
        {},                         // empty
        {6, 'p', 'l', 'a'},         // entry runs past the end
        {2, 'h', '3', 0},           // zero-length entry
        {2, 'h', '3', 9, 'c', 'g'}, // last entry truncated
    };
    for (const auto& c : cases) EXPECT_FALSE(lastAlpnEntry(c.data(), c.size()).has_value());
    // A null pointer with a non-zero length must be refused before the first length byte is read.
    EXPECT_FALSE(lastAlpnEntry(nullptr, 4).has_value());
}

TEST(RoleAlpn, OnlyTheThreeRolesAreKnown)
{
    EXPECT_FALSE(isKnownRole("h3"));
    // Matching is case-sensitive.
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
    // Options missing from the arguments keep their defaults, here no ticket key file and no echo.
    EXPECT_TRUE(cl.options.ticketKeyFile.empty());
    EXPECT_FALSE(cl.options.echoDatagrams);
    ASSERT_TRUE(parseMediaServerArgs({"--ticket-key", "t.key", "--echo-datagrams"}, cl, &error)) << error;
    EXPECT_EQ(cl.options.ticketKeyFile, "t.key");
    EXPECT_TRUE(cl.options.echoDatagrams);
}

// One row of the key file test. errorMentions is read only when loads is false, so the rows that
// load leave it empty.
struct KeyFileCase {
    const char* name;
    size_t size;
    mode_t mode;
    bool loads;
    const char* errorMentions;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// KeyFileCase. Without it a failure would print the raw bytes of the row.
void PrintTo(const KeyFileCase& c, std::ostream* os)
{
    *os << c.name;
}

class TicketKeyFile : public ::testing::TestWithParam<KeyFileCase> {};

TEST_P(TicketKeyFile, LoadsOnlyAPrivateFileOfTheKeySize)
{
    nalo::certgen::TempDirectory dir("nalo-ticket-key");
    const std::string path = dir.file("ticket.key");
    const std::string material(GetParam().size, 'S');
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // load reads them.
    std::ofstream(path, std::ios::binary) << material;
    // The mode is set explicitly because the umask affects the mode of a newly created file. It
    // comes after the write, since 0400 would keep the owner from opening the file for writing.
    ASSERT_EQ(::chmod(path.c_str(), GetParam().mode), 0);
    TicketKeyMaterial key;
    std::string error;
    EXPECT_EQ(key.load(path, error), GetParam().loads) << error;
    if (GetParam().loads) {
        // Comparing strings checks the length too, so this also fails if kSize differs from the 64
        // bytes written.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.data()), TicketKeyMaterial::kSize), material);
    } else {
        EXPECT_NE(error.find(GetParam().errorMentions), std::string::npos) << error;
        // The file holds nothing but the letter S, so a run of four in the message means key bytes
        // leaked into it.
        EXPECT_EQ(error.find("SSSS"), std::string::npos) << "the message quotes the key";
    }
}

// Sizes 63 and 65 bracket the accepted 64. The last two rows keep the right size, so only the read
// bit for group (0640) or others (0604) can cause the refusal.
INSTANTIATE_TEST_SUITE_P(MediaServer, TicketKeyFile,
                         ::testing::Values(KeyFileCase{"PrivateKeySize", 64, 0600, true, ""},
                                           KeyFileCase{"ReadOnlyOwner", 64, 0400, true, ""},
                                           KeyFileCase{"TooShort", 63, 0600, false, "exactly 64 bytes"},
                                           KeyFileCase{"TooLong", 65, 0600, false, "exactly 64 bytes"},
                                           KeyFileCase{"GroupReadable", 64, 0640, false, "group or others"},
                                           KeyFileCase{"WorldReadable", 64, 0604, false, "group or others"}),
                         [](const auto& info) { return std::string(info.param.name); });

// This needs its own suite name, since GoogleTest does not let a plain TEST share a suite with
// tests that use a fixture class.
TEST(TicketKeyFileMissing, NamesTheFile)
{
    TicketKeyMaterial key;
    std::string error;
    EXPECT_FALSE(key.load("/nonexistent/ticket.key", error));
    EXPECT_NE(error.find("/nonexistent/ticket.key"), std::string::npos) << error;
}

TEST(MediaServerCli, RejectsBadInput)
{
    // 65536 is one past the 16-bit port range, and "12x" starts with a valid number but has a
    // trailing letter. An option without its value and one with an empty value are both refused.
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "65536"}, {"--port", "-1"},       {"--port", "12x"}, {"--port"},
        {"--bogus"},         {"--idle-timeout", ""}, {"--ticket-key"},
    };
    for (const auto& args : cases) {
        MediaServerCommandLine cl;
        // Declared inside the loop so that a message left by an earlier row cannot satisfy the
        // check below.
        std::string error;
        EXPECT_FALSE(parseMediaServerArgs(args, cl, &error)) << args[0];
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
