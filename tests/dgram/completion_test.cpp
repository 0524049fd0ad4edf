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
    ASSERT_EQ(expected, (std::set<std::string>{"load", "recv", "relay", "send"}));
    expected.insert({"--help", "--version"});
    EXPECT_EQ(completed("dgram ''"), expected);
}

TEST(DgramCompletion, OffersEveryLongOptionOfEachCommandsHelp) {
    for (const std::string command : {"recv", "send", "relay", "load"}) {
        SCOPED_TRACE(command);
        const std::set<std::string> options =
            listed(test::parse_command_line({command, "--help"}).output.out, "Options:", true);
        ASSERT_GT(options.size(), 1U);
        EXPECT_EQ(completed("dgram " + command + " udp:9 --"), options);
    }
}

}  // namespace
