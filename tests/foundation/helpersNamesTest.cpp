// Status names, event names and the content-service codes.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quicclient/utils/helpers.h"

namespace {

using quicclient::quic::quicutils::FourCC;
using quicclient::quic::quicutils::Helpers;

TEST(HelpersNames, StatusNames)
{
    // The named statuses have gaps: 3 lies between 2 and 5, and 97 between 95 and 98, and both
    // must give UNKNOWN. At the top of the range 0xFFFFFFFE has a name while 0xFFFFFFFF has none.
    const struct {
        unsigned int status;
        const char* name;
    } cases[] = {
        {0xFFFFFFFEu, "PENDING"},
        {0, "SUCCESS"},
        {1, "INVALID_STATE"},
        {2, "NOT_FOUND"},
        {5, "INTERNAL_ERROR"},
        {12, "OUT_OF_MEMORY"},
        {22, "INVALID_PARAMETER"},
        {62, "CONNECTION_IDLE"},
        {71, "PROTOCOL_ERROR"},
        {75, "BUFFER_TOO_SMALL"},
        {93, "VER_NEG_ERROR"},
        {95, "NOT_SUPPORTED"},
        {98, "ADDRESS_IN_USE"},
        {103, "HANDSHAKE_FAILURE"},
        {110, "CONNECTION_TIMEOUT"},
        {111, "CONNECTION_REFUSED"},
        {113, "UNREACHABLE"},
        {125, "ABORTED"},
        {0xFFFFFFFFu, "UNKNOWN"},
        {97, "UNKNOWN"},
        {3, "UNKNOWN"},
        {200000256u, "UNKNOWN"},
    };
    Helpers helpers;
    for (const auto& c : cases) {
        // The names are C strings, so EXPECT_STREQ is needed to compare the text; EXPECT_EQ would
        // compare addresses.
        EXPECT_STREQ(helpers.QuicStatusToString(c.status), c.name) << "status " << c.status;
    }
}

TEST(HelpersNames, StatusNameOutlivesTheHelpers)
{
    // The pointer is read after the Helpers object is destroyed, so the name must not live in
    // storage which that object owns.
    const char* name = nullptr;
    {
        Helpers helpers;
        name = helpers.QuicStatusToString(125);
    }
    EXPECT_STREQ(name, "ABORTED");
}

// Event types as they arrive from a transport: any int-sized value, including
// ones this enumeration does not list (a newer transport has more events).
// Such values lie outside the enumeration's range, so the enum checker is
// told that these two callers hand them on deliberately.
#if defined(__clang__)
#define NALO_PASSES_UNLISTED_ENUM_VALUES __attribute__((no_sanitize("enum")))
#else
#define NALO_PASSES_UNLISTED_ENUM_VALUES
#endif

NALO_PASSES_UNLISTED_ENUM_VALUES std::string connectionEventName(Helpers& helpers, int raw)
{
    QUIC_CONNECTION_EVENT_TYPE type;
    // Guards the copy below, which moves sizeof(type) bytes: with a larger enumeration it would
    // read past raw, and with a smaller one it would drop part of the value.
    static_assert(sizeof(type) == sizeof(raw), "event types are int-sized");
    // Copies the bits instead of casting, because casting a number outside the range of an
    // enumeration without a fixed underlying type is undefined behaviour.
    std::memcpy(&type, &raw, sizeof(type));
    return helpers.getConnectionEventName(type);
}

NALO_PASSES_UNLISTED_ENUM_VALUES std::string streamEventName(Helpers& helpers, int raw)
{
    QUIC_STREAM_EVENT_TYPE type;
    static_assert(sizeof(type) == sizeof(raw), "event types are int-sized");
    std::memcpy(&type, &raw, sizeof(type));
    return helpers.getStreamEventName(type);
}

TEST(HelpersNames, ConnectionEventNamesFollowTheTypeValues)
{
    // The position in this array is the expected type value, so the order matters: a name put in
    // the middle would shift the ones after it.
    const char* expected[] = {
        "QUIC_CONNECTION_EVENT_CONNECTED",
        "QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT",
        "QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER",
        "QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE",
        "QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED",
        "QUIC_CONNECTION_EVENT_PEER_ADDRESS_CHANGED",
        "QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED",
        "QUIC_CONNECTION_EVENT_STREAMS_AVAILABLE",
        "QUIC_CONNECTION_EVENT_PEER_NEEDS_STREAMS",
        "QUIC_CONNECTION_EVENT_IDEAL_PROCESSOR_CHANGED",
        "QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED",
        "QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED",
        "QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED",
        "QUIC_CONNECTION_EVENT_RESUMED",
        "QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED",
        "QUIC_CONNECTION_EVENT_PEER_CERTIFICATE_RECEIVED",
    };
    Helpers helpers;
    // The bound must match the number of names in the array, as a larger one would read past its
    // end.
    for (int type = 0; type < 16; ++type) {
        EXPECT_EQ(connectionEventName(helpers, type), expected[type]) << "type " << type;
    }
    // The loop goes by number alone. This line ties a named enumerator to its text, so a value
    // that moved in the transport's header would show up.
    EXPECT_EQ(helpers.getConnectionEventName(QUIC_CONNECTION_EVENT_RESUMED), "QUIC_CONNECTION_EVENT_RESUMED");
    // 16 is the first value after the list, and -1 and 0x7FFFFFFF are far outside it, so a lookup
    // by index has to check both ends.
    for (int type : {16, 17, 255, -1, 0x7FFFFFFF}) {
        EXPECT_EQ(connectionEventName(helpers, type), "NOT_DEFINED") << "type " << type;
    }
}

TEST(HelpersNames, StreamEventNamesFollowTheTypeValues)
{
    const char* expected[] = {
        "QUIC_STREAM_EVENT_START_COMPLETE",         "QUIC_STREAM_EVENT_RECEIVE",
        "QUIC_STREAM_EVENT_SEND_COMPLETE",          "QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN",
        "QUIC_STREAM_EVENT_PEER_SEND_ABORTED",      "QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED",
        "QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE", "QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE",
        "QUIC_STREAM_EVENT_IDEAL_SEND_BUFFER_SIZE",
    };
    Helpers helpers;
    for (int type = 0; type < 9; ++type) {
        EXPECT_EQ(streamEventName(helpers, type), expected[type]) << "type " << type;
    }
    // PEER_ACCEPTED (9) and anything later have no name here.
    for (int type : {9, 10, 100}) {
        EXPECT_EQ(streamEventName(helpers, type), "NOT_DEFINED") << "type " << type;
    }
}

// One content-service code with the number and the four-character tag expected for it. The number
// is kept beside the enumerator so that renumbering the enumeration fails a test.
struct CodeAndTag {
    FourCC code;
    int value;
    const char* tag;
};

// The test loops over these rows and not over the enumeration, so a new code is checked only once
// it has a row here.
const CodeAndTag kCodes[] = {
    {FourCC::REQUEST_SERVICE_LIST, 0, "rqsl"},
    {FourCC::REQUEST_FILE_LIST, 1, "rqfl"},
    {FourCC::CREATE_SERVICE, 2, "crsv"},
    {FourCC::DELETE_SERVICE, 3, "dlsv"},
    {FourCC::DELETE_FILE, 4, "delf"},
    {FourCC::DOWNLOAD_FILE, 5, "dldf"},
    {FourCC::UPLOAD_FILE, 6, "uldf"},
    {FourCC::UPDATE, 7, "updt"},
    {FourCC::REPLAY, 8, "rply"},
    {FourCC::REQUEST_CONTENT_LIST, 9, "rqcl"},
    {FourCC::RESPONSE, 20, "rsps"},
    {FourCC::RESPONSE_SERVICE_LIST, 21, "rssl"},
    {FourCC::RESPONSE_DOWNLOAD_FILE, 22, "rsdf"},
    {FourCC::RESPONSE_FILE_LIST, 23, "rsfl"},
    {FourCC::RESPONSE_CONTENT_LIST, 24, "rscl"},
    {FourCC::QUIC_VID_, 30, "vid_"},
    {FourCC::QUIC_IMU_, 31, "imu_"},
};

TEST(HelpersCodes, EveryCodeHasItsValueAndTagBothWays)
{
    Helpers helpers;
    for (const auto& c : kCodes) {
        EXPECT_EQ(static_cast<int>(c.code), c.value) << c.tag;
        EXPECT_EQ(helpers.getStringFromFourCc(c.code), c.tag) << c.value;
        EXPECT_EQ(helpers.getFourCcFromString(c.tag), c.code) << c.tag;
        EXPECT_EQ(helpers.getFourCcFromString(helpers.getStringFromFourCc(c.code)), c.code) << c.tag;
    }
    // The empty code is -1 and not 0, because 0 is REQUEST_SERVICE_LIST: a code variable set to
    // zero would read as that request.
    EXPECT_EQ(static_cast<int>(FourCC::NONE), -1);
}

TEST(HelpersCodes, CodesWithoutATagGiveNone)
{
    Helpers helpers;
    // The values sit at the edges of the numbered runs: 10 and 19 bound the gap between 9 and 20,
    // 25 and 29 the one between 24 and 30, and 32 follows the last code.
    for (int value : {-1, 10, 19, 25, 29, 32, 1000}) {
        EXPECT_EQ(helpers.getStringFromFourCc(static_cast<FourCC>(value)), "none") << value;
    }
}

TEST(HelpersCodes, OnlyAnExactTagFindsACode)
{
    Helpers helpers;
    // Case, padding and length must all match. The last entry is five characters long with a zero
    // byte at the end, so it would pass for "rqcl" if compared as a C string. The text "none"
    // gives the same result as a tag that is not found.
    const std::string misses[] = {
        "RQCL",  "Rqcl",
        "rqcl ", " rqcl",
        "rqc",   "",
        "none",  std::string(4, '\0'),
        "rqclx", std::string("rqcl\0", 5),
    };
    for (const auto& text : misses) {
        EXPECT_EQ(helpers.getFourCcFromString(text), FourCC::NONE) << '"' << text << '"';
    }
}

} // namespace
