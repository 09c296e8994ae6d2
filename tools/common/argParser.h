// A small parser for "[subcommand] [options] [arguments]" command lines:
// --name VALUE (or --name=VALUE) options, --flag switches, -x short forms and
// positional arguments, with the help text generated from the same table.
// Used by quicclient and by both sample servers.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace nalo::tools {

struct OptionDef {
    std::string name;      // without the leading "--"
    std::string valueName; // empty for a switch
    std::string help;
    std::string defaultValue; // shown in the help; used when absent
    char shortName = '\0';    // "-x" form, if any
};

class ArgParser {
public:
    // epilogue: text printed after the option list in the help.
    ArgParser(std::string command, std::string synopsis, std::string description,
              std::vector<OptionDef> options, std::string epilogue = std::string());

    // False with *error set on an unknown option (long or short), a missing
    // value or a wrong number of positional arguments. "--help" and "-h" set
    // helpRequested(). "--" ends the options; a lone "-" is positional.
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
    const OptionDef* find(const std::string& name) const;
    const OptionDef* findShort(char shortName) const;
    bool take(const OptionDef& def, const std::string& shown, bool hasInline, const std::string& inlineValue,
              const std::vector<std::string>& args, size_t& i, std::string* error);

    std::string command_, synopsis_, description_, epilogue_;
    std::vector<OptionDef> options_;
    std::map<std::string, std::string> values_;
    std::vector<std::string> positional_;
    bool help_ = false;
};

} // namespace nalo::tools
