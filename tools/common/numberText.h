#pragma once
// Range-checked reading of numbers typed on a command line. The C library's
// strtoul quietly accepts a sign, leading blanks, trailing text and wraps
// "-1" round to a huge value; every option of every tool goes through here
// instead, so "12x", "-1", "+3" and "" are refused the same way everywhere.
#include <cstdint>
#include <string>

namespace nalo::tools {

// A decimal whole number from min to max, digits only; false otherwise.
bool parseUnsigned(const std::string& text, unsigned long long min, unsigned long long max,
                   unsigned long long& out);

// A finite decimal number from min to max (strtod syntax); false otherwise.
bool parseDecimal(const std::string& text, double min, double max, double& out);

// A TCP or UDP port 1-65535 (allowZero: 0-65535, where 0 asks for a free one).
bool parsePort(const std::string& text, uint16_t& port, bool allowZero = false);

} // namespace nalo::tools
