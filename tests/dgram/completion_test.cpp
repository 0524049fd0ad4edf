// dgram's bash completion against its own help: every command, and every
// long option of each command, so that the two cannot drift apart.
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/dgram.h"
#include "support/files.h"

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

// The words of a command line as bash splits them for a completion: at the
// blanks, and around each ':' or '=' (in COMP_WORDBREAKS), which are words
// of their own. '' stands for an empty word.
std::vector<std::string> split_as_bash_does(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream blanks(line);
    for (std::string word; blanks >> word;) {
        if (word == "''") {
            words.emplace_back();
            continue;
        }
        std::string part;
        for (const char c : word) {
            if (c != ':' && c != '=') {
                part += c;
                continue;
            }
            if (!part.empty()) words.push_back(part);
            words.emplace_back(1, c);
            part.clear();
        }
        if (!part.empty()) words.push_back(part);
    }
    return words;
}

// What the completion offers after `line`, whose last word is the one being
// completed, in a real bash with bash-completion loaded, COMP_WORDS as
// bash splits the line. compopt is stood in for: it works only in a
// completion that bash itself started.
std::set<std::string> completed(const std::string& line) {
    std::string words;
    for (const std::string& w : split_as_bash_does(line)) words += " '" + w + "'";
    const std::string typed = std::regex_replace(line, std::regex("''"), "");
    const std::string script = ". /usr/share/bash-completion/bash_completion && . '" MY_SOCKET_SOURCE_DIR
                               "/tools/dgram.bash-completion'; compopt() { :; };"
                               " COMP_WORDS=(" +
                               words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE='" + typed +
                               "'; COMP_POINT=${#COMP_LINE}; _dgram; printf '%s\\n' \"${COMPREPLY[@]}\"";
    const test::Finished r = test::run_program({"/bin/bash", "-c", script});
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(r.output.err, "");
    std::set<std::string> offered;
    std::istringstream lines(r.output.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) offered.insert(line);
    return offered;
}

TEST(DgramCompletion, OffersEveryCommandOfTheHelp) {
    const std::string help = test::parse_command_line({"--help"}).output.out;
    std::set<std::string> expected = listed(help, "Subcommands:", false);
    ASSERT_EQ(expected, (std::set<std::string>{"echo", "load", "ping", "recv", "relay", "send", "tap"}));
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
    for (const std::string command : {"recv", "send", "relay", "load", "tap", "echo", "ping"}) {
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
    for (const std::string command : {"recv", "send", "relay", "load", "tap", "echo", "ping"}) {
        SCOPED_TRACE(command);
        const std::set<std::string> options =
            listed(test::parse_command_line({command, "--help"}).output.out, "Options:", true);
        ASSERT_GT(options.size(), 1U);
        EXPECT_EQ(completed("dgram " + command + " udp:9 --"), options);
    }
}

// unix:PATH, which bash splits into unix, : and PATH: the paths that begin
// so, each offered as what follows the colon, which is what bash replaces.
TEST(DgramCompletion, CompletesTheUnixPathAfterTheColon) {
    const test::TempDir dir;
    for (const char* name : {"echo.sock", "ecx", "other"}) test::write_file(dir.file(name), "");
    EXPECT_EQ(split_as_bash_does("dgram send unix:" + dir.file("ec")),
              (std::vector<std::string>{"dgram", "send", "unix", ":", dir.file("ec")}));
    EXPECT_EQ(completed("dgram send unix:" + dir.file("ec")),
              (std::set<std::string>{dir.file("echo.sock"), dir.file("ecx")}));
    EXPECT_EQ(completed("dgram relay udp:9000 unix:" + dir.file("o")), std::set<std::string>{dir.file("other")});
    EXPECT_EQ(completed("dgram send un"), (std::set<std::string>{"unix", "unix:"}));
}

}  // namespace
