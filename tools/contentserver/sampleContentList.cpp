/*
 * Holds the built-in content list as one string, created on the first call and kept until the
 * program ends, so the returned reference stays valid. Initialising a local static is thread-safe.
 */
#include "contentServer.h"

namespace nalo::tools {

const std::string& sampleContentList()
{
    static const std::string list =
        "[\n"
        "  {\"id\": \"vv-0001\", \"title\": \"Studio interview\", \"kind\": \"volumetric\", \"seconds\": "
        "95},\n"
        "  {\"id\": \"vv-0002\", \"title\": \"Dance rehearsal\", \"kind\": \"volumetric\", \"seconds\": "
        "240},\n"
        "  {\"id\": \"cg-0003\", \"title\": \"Product turntable\", \"kind\": \"cg\", \"seconds\": 30},\n"
        "  {\"id\": \"kn-0004\", \"title\": \"Depth capture test\", \"kind\": \"kinect\", \"seconds\": 60}\n"
        "]\n";
    return list;
}

} // namespace nalo::tools
