#include "argParser.h"

#include "tools/common/numberText.h"

#include <sstream>

namespace nalo::tools {

ArgParser::ArgParser(std::string command, std::string synopsis, std::string description,
                     std::vector<OptionDef> options, std::string epilogue)
    : command_(std::move(command)), synopsis_(std::move(synopsis)), description_(std::move(description)),
      epilogue_(std::move(epilogue)), options_(std::move(options))
{}

const OptionDef* ArgParser::find(const std::string& name) const
{
    for (const OptionDef& def : options_)
        if (def.name == name) return &def;
    return nullptr;
}

const OptionDef* ArgParser::findShort(char shortName) const
{
    for (const OptionDef& def : options_)
        if (def.shortName != '\0' && def.shortName == shortName) return &def;
    return nullptr;
}

bool ArgParser::take(const OptionDef& def, const std::string& shown, bool hasInline,
                     const std::string& inlineValue, const std::vector<std::string>& args, size_t& i,
                     std::string* error)
{
    if (def.valueName.empty()) {
        if (hasInline) {
            if (error != nullptr) *error = shown + " takes no value";
            return false;
        }
        values_[def.name] = "1";
    } else if (hasInline) {
        values_[def.name] = inlineValue;
    } else {
        if (i + 1 >= args.size()) {
            if (error != nullptr) *error = shown + " needs " + def.valueName;
            return false;
        }
        values_[def.name] = args[++i];
    }
    return true;
}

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
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positional_.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            help_ = true;
        } else if (arg[1] == '-') {
            std::string name = arg.substr(2), inlineValue;
            const size_t eq = name.find('=');
            const bool hasInline = eq != std::string::npos;
            if (hasInline) {
                inlineValue = name.substr(eq + 1);
                name.erase(eq);
            }
            const OptionDef* def = find(name);
            if (def == nullptr) return fail("unknown option --" + name);
            if (!take(*def, "--" + name, hasInline, inlineValue, args, i, error)) return false;
        } else {
            // "-o FILE" or "-oFILE"; a switch stands alone.
            const OptionDef* def = findShort(arg[1]);
            if (def == nullptr) return fail("unknown option " + arg.substr(0, 2));
            const bool hasInline = arg.size() > 2;
            if (hasInline && def->valueName.empty()) return fail("unknown option " + arg);
            if (!take(*def, arg.substr(0, 2), hasInline, arg.substr(2), args, i, error)) return false;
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
    const OptionDef* def = find(name);
    return def != nullptr ? def->defaultValue : std::string();
}

bool ArgParser::number(const std::string& name, double min, double max, double& out, std::string* error) const
{
    const std::string text = value(name);
    if (parseDecimal(text, min, max, out)) return true;
    if (error != nullptr) {
        std::ostringstream why;
        why << "--" << name << " must be a number from " << min << " to " << max << ", not \"" << text
            << "\"";
        *error = why.str();
    }
    return false;
}

bool ArgParser::integer(const std::string& name, unsigned long long min, unsigned long long max,
                        unsigned long long& out, std::string* error) const
{
    const std::string text = value(name);
    if (parseUnsigned(text, min, max, out)) return true;
    if (error != nullptr)
        *error = "--" + name + " must be a whole number from " + std::to_string(min) + " to " +
                 std::to_string(max) + ", not \"" + text + "\"";
    return false;
}

std::string ArgParser::usage() const
{
    std::ostringstream text;
    text << "usage: " << synopsis_ << "\n\n" << description_ << "\n";
    text << "\noptions:\n";
    for (const OptionDef& def : options_) {
        std::string left = def.shortName != '\0' ? std::string("  -") + def.shortName + ", --" : "  --";
        left += def.name + (def.valueName.empty() ? "" : " " + def.valueName);
        if (left.size() < 24)
            left.append(24 - left.size(), ' ');
        else
            left += "\n" + std::string(24, ' ');
        text << left << def.help;
        if (!def.defaultValue.empty() && !def.valueName.empty())
            text << " (default " << def.defaultValue << ")";
        text << "\n";
    }
    text << "  -h, --help            show this text\n";
    if (!epilogue_.empty()) text << "\n" << epilogue_;
    return text.str();
}

} // namespace nalo::tools
