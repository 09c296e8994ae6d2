/*
 * Turns an argument list into named values and positional arguments, checked against a table of
 * option specs that also produces the help text. parse must run first: it fills the value map, and
 * value() falls back to the table's default for options that were not given. number and integer
 * build on value(), so defaults go through the same range checks as typed input. Results
 * accumulate in the object and nothing clears them, so one parser serves one command line.
 */
#include "argParser.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace nalo::tools {

ArgParser::ArgParser(std::string command, std::string synopsis, std::string description,
                     std::vector<OptionSpec> options)
    : command_(std::move(command)), synopsis_(std::move(synopsis)), description_(std::move(description)),
      options_(std::move(options))
{}

// The pointer refers into options_, which does not change after construction, so it holds as long
// as the parser does.
const OptionSpec* ArgParser::find(const std::string& name) const
{
    for (const OptionSpec& spec : options_)
        if (spec.name == name) return &spec;
    return nullptr;
}

// When an option is repeated the last one wins. A single-dash word other than -h counts as
// positional, and so does everything after a bare "--".
bool ArgParser::parse(const std::vector<std::string>& args, size_t minPositional, size_t maxPositional,
                      std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error != nullptr) *error = why;
        return false;
    };
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (arg == "--help" || arg == "-h")) {
            // Scanning goes on after --help, so an unknown option later in the list still fails;
            // only the positional counts are skipped.
            help_ = true;
        } else if (!optionsEnded && arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            std::string name = arg.substr(2), inlineValue;
            const size_t eq = name.find('=');
            const bool hasInline = eq != std::string::npos;
            if (hasInline) {
                // For "--frame-size=4096" the '=' is at index 10 of the name: the value "4096"
                // must be copied out before erase cuts the name to "frame-size".
                inlineValue = name.substr(eq + 1);
                name.erase(eq);
            }
            const OptionSpec* spec = find(name);
            if (spec == nullptr) return fail("unknown option --" + name);
            if (spec->valueName.empty()) {
                if (hasInline) return fail("--" + name + " takes no value");
                // A switch stores a placeholder so that has() finds it.
                values_[name] = "1";
            } else if (hasInline) {
                values_[name] = inlineValue;
            } else {
                if (i + 1 >= args.size()) return fail("--" + name + " needs " + spec->valueName);
                // The next argument is taken whatever it looks like, even if it begins with "--";
                // the increment keeps the loop from reading it again.
                values_[name] = args[++i];
            }
        } else {
            positional_.push_back(arg);
        }
    }
    if (help_) return true;
    if (positional_.size() < minPositional) return fail("missing arguments; usage: " + synopsis_);
    if (positional_.size() > maxPositional) return fail("too many arguments; usage: " + synopsis_);
    return true;
}

std::string ArgParser::value(const std::string& name) const
{
    const auto it = values_.find(name);
    if (it != values_.end()) return it->second;
    const OptionSpec* spec = find(name);
    return spec != nullptr ? spec->defaultValue : std::string();
}

bool ArgParser::number(const std::string& name, double min, double max, double& out, std::string* error) const
{
    const std::string text = value(name);
    errno = 0;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // The empty test is needed because strtod on "" returns 0 with no error and end at the
    // terminator. isfinite stops "nan", which would pass both range comparisons. On failure out
    // keeps its old value.
    if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < min ||
        parsed > max) {
        if (error != nullptr) {
            std::ostringstream why;
            why << "--" << name << " must be a number from " << min << " to " << max << ", not \"" << text
                << "\"";
            *error = why.str();
        }
        return false;
    }
    out = parsed;
    return true;
}

bool ArgParser::integer(const std::string& name, unsigned long long min, unsigned long long max,
                        unsigned long long& out, std::string* error) const
{
    const std::string text = value(name);
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
    // strtoull accepts a sign and would turn "-1" into the largest value, so a leading sign is
    // refused first.
    if (text.empty() || text[0] == '-' || text[0] == '+' || errno != 0 || *end != '\0' || parsed < min ||
        parsed > max) {
        if (error != nullptr)
            *error = "--" + name + " must be a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not \"" + text + "\"";
        return false;
    }
    out = parsed;
    return true;
}

std::string ArgParser::usage() const
{
    std::ostringstream text;
    text << "usage: " << synopsis_ << "\n\n" << description_ << "\n";
    if (!options_.empty()) {
        text << "\noptions:\n";
        for (const OptionSpec& spec : options_) {
            // Help starts at column 24: "  --duration SECONDS" is 20 characters and gets 4 spaces,
            // while a left part of 24 or more puts its help on the next line.
            std::string left = "  --" + spec.name + (spec.valueName.empty() ? "" : " " + spec.valueName);
            if (left.size() < 24)
                left.append(24 - left.size(), ' ');
            else
                left += "\n" + std::string(24, ' ');
            text << left << spec.help;
            if (!spec.defaultValue.empty() && !spec.valueName.empty())
                text << " (default " << spec.defaultValue << ")";
            text << "\n";
        }
    }
    text << "  --help                show this text\n";
    return text.str();
}

bool parsePort(const std::string& text, uint16_t& port)
{
    errno = 0;
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 10);
    // The range is checked before the narrowing cast, which would turn 70000 into port 4464. On
    // failure port is left unchanged.
    if (text.empty() || text[0] == '-' || text[0] == '+' || errno != 0 || *end != '\0' || parsed == 0 ||
        parsed > 65535)
        return false;
    port = static_cast<uint16_t>(parsed);
    return true;
}

} // namespace nalo::tools
