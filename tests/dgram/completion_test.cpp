// dgram's bash completion against its own help: every command, and every
// long option of each command, so that the two cannot drift apart.
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/dgram.h"

namespace {

// The words of a help section ("Options:", "Subcommands:") that name what
// it lists: the long names of the options, or the commands.
std::set<std::string> listed(const std::string& help, const std::string& section, bool long_options) {
    std::set<std::string> names;
    std::istringstream lines(help.substr(help.find("\n" + section + "\n") + 1));
    std::string line;
    std::getline(lines, line);
    const std::regex entry(long_options ? R"(^  (?:-\w,)?(--[a-z][a-z-]*)\b.*)" : R"(^  ([a-z]+)\s.*)");
    for (std::smatch m; std::getline(lines, line) && !line.empty();)
        if (std::regex_match(line, m, entry)) names.insert(m[1]);
    return names;
}

// What the completion offers after `words`, the last of which is the word
// being completed, in a bash that stands in for bash-completion's helpers.
std::set<std::string> completed(const std::string& words) {
    const std::string script =
        "_init_completion() { words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; cur=${COMP_WORDS[COMP_CWORD]};"
        " prev=${COMP_WORDS[COMP_CWORD-1]}; }; _filedir() { :; }; compopt() { :; };"
        " . '" MY_SOCKET_SOURCE_DIR
        "/tools/dgram.bash-completion';"
        " COMP_WORDS=(" +
        words +
        "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _dgram;"
        " printf '%s\\n' \"${COMPREPLY[@]}\"";
    const test::Finished r = test::run_program({"/bin/bash", "-c", script});
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    std::set<std::string> offered;
    std::istringstream lines(r.output.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) offered.insert(line);
    return offered;
}

TEST(DgramCompletion, OffersEveryCommandOfTheHelp) {
    const std::string help = test::parse_command_line({"--help"}).output.out;
    std::set<std::string> expected = listed(help, "Subcommands:", false);
    ASSERT_EQ(expected, (std::set<std::string>{"load", "recv", "relay", "send", "tap"}));
    expected.insert({"--help", "--version"});
    EXPECT_EQ(completed("dgram ''"), expected);
}

// The options of a command's help that take a value, by every name: their
// line names the value after the names (-c,--count N).
std::set<std::string> taking_a_value(const std::string& help) {
    std::set<std::string> names;
    std::istringstream lines(help.substr(help.find("\nOptions:\n") + 1));
    const std::regex entry(R"(^  ((?:-\w,)?--[a-z][a-z-]*) [A-Z]+\b.*)");
    std::string line;
    for (std::smatch m; std::getline(lines, line);) {
        if (!std::regex_match(line, m, entry)) continue;
        const std::string both = m[1];
        const size_t comma = both.find(',');
        names.insert(both.substr(comma == std::string::npos ? 0 : comma + 1));
        if (comma != std::string::npos) names.insert(both.substr(0, comma));
    }
    return names;
}

TEST(DgramCompletion, OffersNoOptionWhereAnOptionWantsItsValue) {
    for (const std::string command : {"recv", "send", "relay", "load", "tap"}) {
        const std::string help = test::parse_command_line({command, "--help"}).output.out;
        const std::set<std::string> valued = taking_a_value(help);
        ASSERT_FALSE(valued.empty()) << command;
        // What the completion offers for the word after `option`.
        auto after = [&](const std::string& option) {
            SCOPED_TRACE(option);
            std::string words = "dgram ";
            words.append(command).append(" udp:9 ").append(option).append(" --");
            return completed(words);
        };
        for (const std::string& option : listed(help, "Options:", true)) {
            EXPECT_EQ(after(option).empty(), valued.count(option) != 0) << command << ": after " << option;
        }
        for (const std::string& option : valued) {
            if (option.size() != 2) continue;  // the long names are above
            EXPECT_EQ(after(option), std::set<std::string>{}) << command << ": after " << option;
        }
    }
}

TEST(DgramCompletion, OffersEveryLongOptionOfEachCommandsHelp) {
    for (const std::string command : {"recv", "send", "relay", "load", "tap"}) {
        SCOPED_TRACE(command);
        const std::set<std::string> options =
            listed(test::parse_command_line({command, "--help"}).output.out, "Options:", true);
        ASSERT_GT(options.size(), 1U);
        EXPECT_EQ(completed("dgram " + command + " udp:9 --"), options);
    }
}

}  // namespace
