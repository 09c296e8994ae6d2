#include "roleAlpn.h"

#include <algorithm>

namespace nalo::tools {

const std::vector<std::string>& roleAlpns()
{
    static const std::vector<std::string> roles{"player", "kinect", "cg"};
    return roles;
}

std::optional<std::string> lastAlpnEntry(const uint8_t* list, size_t length)
{
    if (list == nullptr) return std::nullopt;
    std::optional<std::string> last;
    size_t pos = 0;
    while (pos < length) {
        const size_t entryLen = list[pos];
        // A zero-length entry or one running past the end means the list
        // is not what a TLS stack would hand over: trust none of it.
        if (entryLen == 0 || pos + 1 + entryLen > length) return std::nullopt;
        last = std::string(reinterpret_cast<const char*>(list + pos + 1), entryLen);
        pos += 1 + entryLen;
    }
    return last;
}

bool isKnownRole(const std::string& alpn)
{
    const auto& roles = roleAlpns();
    return std::find(roles.begin(), roles.end(), alpn) != roles.end();
}

} // namespace nalo::tools
