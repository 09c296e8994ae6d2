// The CLI reference (docs/cli.md) and the README's synopsis against the
// tool's own --help, so that neither can drift from the program: every
// command has a section, every option the tool takes is documented with the
// same value name, every documented option exists, and the usage forms agree.
#include "tests/support/toolRunner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using toolstest::runTool;
using toolstest::ToolRun;

const std::string kTool = QUICCLIENT_BINARY;
const std::string kSourceDir = NALO_SOURCE_DIR;

// Every command takes these; the reference says so once instead of per command.
const std::set<std::string> kImplicitOptions = {"-h", "--help"};

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string helpOf(const std::vector<std::string>& args)
{
    const ToolRun run = runTool(kTool, args, std::chrono::seconds(30));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out;
}

// "-o FILE" -> "-o": help shows a short form's value only on the long form.
std::string withoutShortValue(const std::string& option)
{
    if (option.size() > 2 && option[0] == '-' && option[1] != '-') return option.substr(0, 2);
    return option;
}

// The options of a command's --help: "  -o, --output FILE   text" gives "-o"
// and "--output FILE"; the option column ends at the first double space.
std::set<std::string> helpOptions(const std::string& help)
{
    std::set<std::string> options;
    bool inOptions = false;
    for (const std::string& line : lines(help)) {
        if (line == "options:") {
            inOptions = true;
            continue;
        }
        if (!inOptions) continue;
        if (line.empty()) break;
        if (line.rfind("  -", 0) != 0) continue; // a wrapped description
        std::string column = line.substr(2);
        column = column.substr(0, column.find("  "));
        std::istringstream parts(column);
        for (std::string part; std::getline(parts, part, ',');) {
            part = trim(part);
            if (kImplicitOptions.count(part) == 0) options.insert(part);
        }
    }
    return options;
}

// "usage: quicclient get [options] URL | quicclient get ..." -> each form.
std::set<std::string> helpUsageForms(const std::string& help)
{
    std::set<std::string> forms;
    const std::string first = lines(help).at(0);
    const std::string prefix = "usage: ";
    EXPECT_EQ(first.rfind(prefix, 0), 0u) << first;
    std::string rest = first.substr(prefix.size());
    for (size_t bar; (bar = rest.find(" | ")) != std::string::npos; rest.erase(0, bar + 3))
        forms.insert(trim(rest.substr(0, bar)));
    forms.insert(trim(rest));
    return forms;
}

// The reference's section of one command: from "### `quicclient NAME`" to
// the next heading.
std::vector<std::string> referenceSection(const std::string& reference, const std::string& command)
{
    std::vector<std::string> section;
    bool inside = false;
    for (const std::string& line : lines(reference)) {
        if (line.rfind("#", 0) == 0) {
            if (inside) break;
            inside = line == "### `quicclient " + command + "`";
            continue;
        }
        if (inside) section.push_back(line);
    }
    return section;
}

// Options named in the first column of the section's option table:
// "| `-o FILE`, `--output FILE` | ..." gives "-o" and "--output FILE".
std::set<std::string> referenceOptions(const std::vector<std::string>& section)
{
    static const std::regex quoted("`(-[^`]*)`");
    std::set<std::string> options;
    for (const std::string& line : section) {
        if (line.rfind("| `-", 0) != 0) continue;
        const std::string column = line.substr(1, line.find('|', 1) - 1);
        for (std::sregex_iterator it(column.begin(), column.end(), quoted), end; it != end; ++it)
            options.insert(withoutShortValue((*it)[1].str()));
    }
    return options;
}

// The indented "    quicclient NAME ..." lines of the section.
std::set<std::string> referenceUsageForms(const std::vector<std::string>& section, const std::string& command)
{
    std::set<std::string> forms;
    for (const std::string& line : section)
        if (line.rfind("    quicclient " + command, 0) == 0) forms.insert(trim(line));
    return forms;
}

std::string joined(const std::set<std::string>& items)
{
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b)
{
    std::set<std::string> out;
    for (const std::string& item : a)
        if (b.count(item) == 0) out.insert(item);
    return out;
}

// The commands "quicclient --help" lists.
std::set<std::string> helpCommands()
{
    std::set<std::string> commands;
    bool inCommands = false;
    for (const std::string& line : lines(helpOf({"--help"}))) {
        if (line == "commands:") {
            inCommands = true;
            continue;
        }
        if (!inCommands) continue;
        if (line.empty()) break;
        if (line.rfind("  ", 0) == 0 && line[2] != ' ')
            commands.insert(line.substr(2, line.find(' ', 2) - 2));
    }
    return commands;
}

const char* const kCommands[] = {"demo", "stream", "contents", "get", "post"};

TEST(CliReference, DocumentsExactlyTheCommandsTheToolLists)
{
    const std::set<std::string> listed = helpCommands();
    EXPECT_EQ(listed, std::set<std::string>(std::begin(kCommands), std::end(kCommands)))
        << "the tool lists: " << joined(listed);
    const std::string reference = readFile(kSourceDir + "/docs/cli.md");
    ASSERT_FALSE(reference.empty()) << "docs/cli.md not found under " << kSourceDir;
    std::set<std::string> documented;
    static const std::regex heading("^### `quicclient ([a-z]+)`$");
    for (const std::string& line : lines(reference)) {
        std::smatch match;
        if (std::regex_match(line, match, heading)) documented.insert(match[1]);
    }
    EXPECT_EQ(documented, listed) << "docs/cli.md has sections for: " << joined(documented);
}

class CommandReference : public ::testing::TestWithParam<const char*> {};

TEST_P(CommandReference, OptionsMatchTheToolsHelpBothWays)
{
    const std::string command = GetParam();
    const std::set<std::string> help = helpOptions(helpOf({command, "--help"}));
    ASSERT_FALSE(help.empty()) << "no options parsed from quicclient " << command << " --help";
    const std::set<std::string> documented =
        referenceOptions(referenceSection(readFile(kSourceDir + "/docs/cli.md"), command));
    EXPECT_TRUE(minus(help, documented).empty())
        << "quicclient " << command
        << " takes options docs/cli.md does not list: " << joined(minus(help, documented));
    EXPECT_TRUE(minus(documented, help).empty()) << "docs/cli.md lists options quicclient " << command
                                                 << " does not take: " << joined(minus(documented, help));
}

TEST_P(CommandReference, UsageFormsMatchTheToolsHelp)
{
    const std::string command = GetParam();
    const std::set<std::string> help = helpUsageForms(helpOf({command, "--help"}));
    const std::set<std::string> documented =
        referenceUsageForms(referenceSection(readFile(kSourceDir + "/docs/cli.md"), command), command);
    EXPECT_EQ(documented, help) << "docs/cli.md: " << joined(documented) << "\n--help: " << joined(help);
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandReference, ::testing::ValuesIn(kCommands));

// The README's synopsis abbreviates ("[options]"), so it is checked one way:
// each option it names is one the command takes.
TEST(CliReference, ReadmeSynopsisNamesOnlyOptionsTheToolTakes)
{
    static const std::regex synopsis("^    quicclient ([a-z]+) (.*)$");
    static const std::regex option("(^|[[ |])(--?[a-zA-Z][a-zA-Z-]*)");
    int synopsisLines = 0;
    std::string command;
    for (const std::string& line : lines(readFile(kSourceDir + "/README.md"))) {
        std::smatch match;
        std::string rest;
        if (std::regex_match(line, match, synopsis)) {
            command = match[1];
            rest = match[2];
            ++synopsisLines;
        } else if (!command.empty() && line.rfind("                  ", 0) == 0) {
            rest = line; // a continued synopsis line
        } else {
            command.clear();
            continue;
        }
        std::set<std::string> names; // option names alone, without value names
        for (const std::string& taken : helpOptions(helpOf({command, "--help"})))
            names.insert(taken.substr(0, taken.find(' ')));
        for (std::sregex_iterator it(rest.begin(), rest.end(), option), end; it != end; ++it)
            EXPECT_EQ(names.count((*it)[2].str()), 1u)
                << "README: quicclient " << command << " has no option " << (*it)[2].str();
    }
    EXPECT_GE(synopsisLines, 5) << "the README's CLI synopsis was not found";
}

} // namespace
