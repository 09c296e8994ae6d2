/*
 * Parses a get or post target, from a URL or from separate arguments, into host, port, path and
 * query. Both parsers cut the text apart first and encode the pieces afterwards with
 * encodeTargetText(), since an encoded "?" would no longer separate path from query. They fill a
 * local HttpTarget and copy it out at the end, so a failure leaves the caller's target unchanged.
 * Messages pass typed text through printable() so control bytes cannot reach the terminal raw.
 */
#include "httpTarget.h"

#include "tools/common/numberText.h"

#include <cctype>
#include <cstdio>

namespace nalo::tools {

namespace {

bool isHex(char c)
{
    // The cast matters: isxdigit() is undefined for a negative char, which bytes above 0x7f can
    // be.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Bytes a path or query may carry as they are: unreserved, sub-delims, ':'
// and '@', '/' and (in the query) '?'.
bool keepsAsIs(unsigned char c, bool isQuery)
{
    if (std::isalnum(c)) return true;
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/': return true;
    case '?': return isQuery;
    default: return false;
    }
}

} // namespace

// Works byte by byte in one pass. "a b%20%zz" becomes "a%20b%20%25zz": the space is encoded, the
// valid escape stays and the stray "%" is itself encoded.
std::string encodeTargetText(const std::string& text, bool isQuery)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (keepsAsIs(c, isQuery) || c == '\r' || c == '\n') {
            // Only the "%" is copied here; its two hex digits pass as plain characters in the next
            // two rounds. A "%" too close to the end for two digits becomes %25.
            out += static_cast<char>(c);
        } else if (c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out += '%'; // already an escape
        } else {
            out += '%';
            // The high four bits, then the low four: a space, 0x20, gives "2" and "0".
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

// Bytes from 0x80 up are passed through, so UTF-8 names stay readable.
std::string printable(const std::string& text)
{
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else
            out += ch;
    }
    return out;
}

bool parseHttpUrl(const std::string& url, HttpTarget& out, std::string* error)
{
    auto fail = [error, &url](const std::string& why) {
        if (error != nullptr) *error = why + " in \"" + printable(url) + "\"";
        return false;
    };
    std::string rest = url.substr(0, url.find('#')); // the fragment stays with the client
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        std::string name = rest.substr(0, scheme);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name != "http") return fail("only http:// URLs are supported, not " + name + "://");
        rest.erase(0, scheme + 3);
    }
    // The host part ends at the first "/" or "?", so "host?x=1" works without a path and gets "/"
    // put before its query.
    const size_t pathStart = rest.find_first_of("/?");
    const std::string authority = rest.substr(0, pathStart);
    std::string pathAndQuery = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
    if (pathAndQuery[0] == '?') pathAndQuery.insert(0, "/");
    // Looked for in the host part only; an "@" in the path or query is allowed.
    if (authority.find('@') != std::string::npos) return fail("user names and passwords are not supported");

    HttpTarget target;
    std::string portText;
    bool hasPort = false;
    // The brackets keep the colons of an IPv6 host apart from the one before the port:
    // "[::1]:8080" gives host "::1" and port text "8080".
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return fail("unclosed [");
        target.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return fail("unexpected text after ]");
            portText = authority.substr(close + 2);
            hasPort = true;
        }
    } else {
        const size_t colon = authority.rfind(':');
        target.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portText = authority.substr(colon + 1);
            // Kept apart from portText so that "host:" still goes to parsePort() with an empty
            // text instead of quietly taking port 80.
            hasPort = true;
        }
    }
    if (target.host.empty()) return fail("no host");
    if (hasPort && !parsePort(portText, target.port)) return fail("bad port \"" + printable(portText) + "\"");
    const size_t question = pathAndQuery.find('?');
    target.path = encodeTargetText(pathAndQuery.substr(0, question), false);
    if (question != std::string::npos) target.query = encodeTargetText(pathAndQuery.substr(question), true);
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
        if (error != nullptr) *error = "bad port \"" + printable(parts[1]) + "\"";
        return false;
    }
    // The missing leading "/" is added. A "?" or "#" in PATH counts as part of the path here and
    // becomes %3F or %23.
    const std::string path = parts[2].empty() || parts[2][0] != '/' ? "/" + parts[2] : parts[2];
    target.path = encodeTargetText(path, false);
    // An empty QUERY means none, so no lone "?" is added.
    if (parts.size() == 4 && !parts[3].empty())
        target.query = encodeTargetText(parts[3][0] == '?' ? parts[3] : "?" + parts[3], true);
    out = target;
    return true;
}

} // namespace nalo::tools
