/*
 * Turns command-line text into numbers through the C conversion functions, with checks around them
 * for what those functions let through. Each parser writes its result only after every check has
 * passed, so a refused text leaves the caller's variable as it was. Port parsing is built on the
 * unsigned parser.
 */
#include "numberText.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace nalo::tools {

bool parseUnsigned(const std::string& text, unsigned long long min, unsigned long long max,
                   unsigned long long& out)
{
    if (text.empty()) return false;
    // The cast matters: isdigit is undefined for negative char values, which non-ASCII bytes can
    // have.
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    // strtoull reports overflow only through errno, returning the largest value, which a max of
    // the same size would accept.
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
    out = parsed;
    return true;
}

bool parseDecimal(const std::string& text, double min, double max, double& out)
{
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // "inf" and "nan" are valid strtod syntax, and a NaN would pass both range comparisons, so
    // isfinite is needed.
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < min || parsed > max) return false;
    out = parsed;
    return true;
}

bool parsePort(const std::string& text, uint16_t& port, bool allowZero)
{
    unsigned long long value = 0;
    // The bound of 65535 makes the narrowing below lossless: "65535" is accepted, "65536" refused.
    if (!parseUnsigned(text, allowZero ? 0 : 1, 65535, value)) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

} // namespace nalo::tools
