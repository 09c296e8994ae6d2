// A small parser for "subcommand [options] [arguments]" command lines:
// --name VALUE options, --flag switches and positional arguments, with the
// help text generated from the same table.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace nalo::tools {

struct OptionSpec {
    std::string name;      // without the leading "--"
    std::string valueName; // empty for a switch
    std::string help;
    std::string defaultValue; // shown in the help; used when absent
};

class ArgParser {
public:
    ArgParser(std::string command, std::string synopsis, std::string description,
              std::vector<OptionSpec> options);

    // False with *error set on an unknown option, a missing value or a wrong
    // number of positional arguments. "--help" sets helpRequested().
    bool parse(const std::vector<std::string>& args, size_t minPositional, size_t maxPositional,
               std::string* error);

    bool helpRequested() const { return help_; }
    bool has(const std::string& name) const { return values_.count(name) != 0; }
    std::string value(const std::string& name) const;
    const std::vector<std::string>& positional() const { return positional_; }
    std::string usage() const;

    // Number parsing with range checks; false with *error naming the option.
    bool number(const std::string& name, double min, double max, double& out, std::string* error) const;
    bool integer(const std::string& name, unsigned long long min, unsigned long long max,
                 unsigned long long& out, std::string* error) const;

private:
    const OptionSpec* find(const std::string& name) const;

    std::string command_, synopsis_, description_;
    std::vector<OptionSpec> options_;
    std::map<std::string, std::string> values_;
    std::vector<std::string> positional_;
    bool help_ = false;
};

// Parses a decimal port 1-65535; false otherwise.
bool parsePort(const std::string& text, uint16_t& port);

} // namespace nalo::tools
