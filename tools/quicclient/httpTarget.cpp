#include "httpTarget.h"

#include "tools/common/argParser.h"
#include "tools/common/numberText.h"

namespace nalo::tools {

bool parseHttpUrl(const std::string& url, HttpTarget& out, std::string* error)
{
    auto fail = [error](const std::string& why) {
        if (error != nullptr) *error = why;
        return false;
    };
    std::string rest = url;
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        const std::string name = rest.substr(0, scheme);
        if (name != "http") return fail("only http:// URLs are supported, not " + name + "://");
        rest.erase(0, scheme + 3);
    }
    const size_t pathStart = rest.find_first_of("/?");
    std::string authority = rest.substr(0, pathStart);
    std::string pathAndQuery = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
    if (pathAndQuery[0] == '?') pathAndQuery.insert(0, "/");

    HttpTarget target;
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return fail("unclosed [ in " + url);
        target.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return fail("unexpected text after ] in " + url);
            portText = authority.substr(close + 2);
        }
    } else {
        const size_t colon = authority.rfind(':');
        target.host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
    }
    if (target.host.empty()) return fail("no host in " + url);
    if (!portText.empty() && !parsePort(portText, target.port))
        return fail("bad port \"" + portText + "\" in " + url);
    const size_t question = pathAndQuery.find('?');
    target.path = pathAndQuery.substr(0, question);
    if (question != std::string::npos) target.query = pathAndQuery.substr(question);
    out = target;
    return true;
}

bool parseHttpParts(const std::vector<std::string>& parts, HttpTarget& out, std::string* error)
{
    if (parts.size() < 3 || parts.size() > 4) {
        if (error != nullptr) *error = "expected HOST PORT PATH [QUERY]";
        return false;
    }
    HttpTarget target;
    target.host = parts[0];
    if (!parsePort(parts[1], target.port)) {
        if (error != nullptr) *error = "bad port \"" + parts[1] + "\"";
        return false;
    }
    target.path = parts[2];
    if (parts.size() == 4) target.query = parts[3];
    out = target;
    return true;
}

} // namespace nalo::tools
