// dgram's bash completion against its own help: every command, and every
// long option of each command, so that the two cannot drift apart.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/cases.h"
#include "support/dgram.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/net.h"

namespace {

// The commands that the tool's help lists.
std::set<std::string> commands_of(const std::string& help) {
    std::set<std::string> names;
    std::istringstream lines(help.substr(help.find("\nSubcommands:\n") + 1));
    std::string line;
    std::getline(lines, line);
    const std::regex entry(R"(^  ([a-z]+)\s.*)");
    for (std::smatch m; std::getline(lines, line) && !line.empty();)
        if (std::regex_match(line, m, entry)) names.insert(m[1]);
    return names;
}

// The long names of a command's options.
std::set<std::string> long_options(const std::string& command) {
    std::set<std::string> names;
    for (const auto& [name, short_name] : test::help_options(command)) names.insert(name);
    return names;
}

// The blank-separated words of a line, a blank after a backslash kept in
// its word, as typed.
std::vector<std::string> typed_words(const std::string& line) {
    std::vector<std::string> words(1);
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            words.back() += line.substr(i++, 2);
        } else if (line[i] != ' ') {
            words.back() += line[i];
        } else if (!words.back().empty()) {
            words.emplace_back();
        }
    }
    if (words.back().empty()) words.pop_back();
    return words;
}

// The words of a command line as bash splits them for a completion: at the
// blanks, and around each ':' or '=' (in COMP_WORDBREAKS), which are words
// of their own. '' stands for an empty word.
std::vector<std::string> split_as_bash_does(const std::string& line) {
    std::vector<std::string> words;
    for (const std::string& word : typed_words(line)) {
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

// What the completion offers after a line, and what it asked of readline
// through compopt ("-o filenames -o nospace").
struct Completion {
    std::set<std::string> offered;
    std::string compopt;
};

// The completion of `line`, whose last word is the one being completed, in
// a real bash with bash-completion loaded, COMP_WORDS as bash splits the
// line. compopt is stood in for, and its words kept: it works only in a
// completion that bash itself started.
Completion completion(const std::string& line) {
    std::string words;
    for (const std::string& w : split_as_bash_does(line)) words += " '" + w + "'";
    const std::string typed = std::regex_replace(line, std::regex("''"), "");
    const std::string script =
        ". /usr/share/bash-completion/bash_completion && . '" MY_SOCKET_SOURCE_DIR
        "/tools/dgram.bash-completion'; asked=; compopt() { local IFS=' '; asked+=\" $*\"; };"
        " COMP_WORDS=(" +
        words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE='" + typed +
        "'; COMP_POINT=${#COMP_LINE}; _dgram; printf '%s\\n' \"${COMPREPLY[@]}\" \"compopt:$asked\"";
    const test::Finished r = test::run_program({"/bin/bash", "-c", script});
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(r.output.err, "");
    Completion c;
    std::istringstream lines(r.output.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("compopt:", 0) == 0) {
            const size_t start = line.find_first_not_of(' ', 8);
            c.compopt = start == std::string::npos ? "" : line.substr(start);
        } else if (!line.empty()) {
            c.offered.insert(line);
        }
    }
    return c;
}

std::set<std::string> completed(const std::string& line) { return completion(line).offered; }

TEST(DgramCompletion, OffersEveryCommandOfTheHelp) {
    const std::string help = test::parse_command_line({"--help"}).output.out;
    std::set<std::string> expected = commands_of(help);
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
        for (const std::string& option : long_options(command)) {
            EXPECT_EQ(after(option).empty(), valued.count(option) != 0) << command << ": after " << option;
        }
        for (const std::string& option : valued) {
            if (option.size() != 2) continue;  // the long names are above
            EXPECT_EQ(after(option), std::set<std::string>{}) << command << ": after " << option;
        }
    }
}

// Each long option of a command's help is offered on a line where the
// command takes it, the bare line or one after another option (its value
// too), and no other.
TEST(DgramCompletion, OffersEveryLongOptionOfEachCommandsHelpAndNoOther) {
    for (const std::string command : {"recv", "send", "relay", "load", "tap", "echo", "ping"}) {
        SCOPED_TRACE(command);
        const std::set<std::string> options = long_options(command);
        ASSERT_GT(options.size(), 1U);
        const std::set<std::string> valued = taking_a_value(test::parse_command_line({command, "--help"}).output.out);
        const std::string start = "dgram " + command + " udp:9 ";
        std::set<std::string> offered = completed(start + "--");
        for (const std::string& option : options) {
            std::string line = start;
            line.append(option).append(valued.count(option) != 0 ? " 1" : "").append(" --");
            for (const std::string& o : completed(line)) offered.insert(o);
        }
        EXPECT_EQ(offered, options);
    }
}

// unix:PATH, which bash splits into unix, : and PATH: the sockets that
// begin so, each offered as what follows the colon, which is what bash
// replaces.
TEST(DgramCompletion, CompletesTheUnixPathAfterTheColon) {
    const test::TempDir dir;
    std::vector<test::Fd> sockets;
    for (const char* name : {"echo.sock", "ecx", "other"}) sockets.push_back(test::bound_unix_socket(dir.file(name)));
    EXPECT_EQ(split_as_bash_does("dgram send unix:" + dir.file("ec")),
              (std::vector<std::string>{"dgram", "send", "unix", ":", dir.file("ec")}));
    EXPECT_EQ(completed("dgram send unix:" + dir.file("ec")),
              (std::set<std::string>{dir.file("echo.sock"), dir.file("ecx")}));
    EXPECT_EQ(completed("dgram relay udp:9000 unix:" + dir.file("o")), std::set<std::string>{dir.file("other")});
    EXPECT_EQ(completed("dgram send un"), (std::set<std::string>{"unix", "unix:"}));
}

// Where a command binds or sends at a path, what completes there; DIR
// stands for a directory holding the sockets echo.sock and "my sock", the
// directories "sub dir" and sockets, and the file notes.txt.
struct PathCase : test::Case {
    std::string line;
    std::set<std::string> offered;  // DIR/ stands for the directory
    std::string compopt;
};

class DgramCompletionPath : public ::testing::TestWithParam<PathCase> {
protected:
    std::string in_dir(const std::string& text) const {
        return std::regex_replace(text, std::regex("DIR/"), dir.path() + "/");
    }
    test::TempDir dir;
    const test::Fd echo = test::bound_unix_socket(dir.file("echo.sock"));
    const test::Fd blank = test::bound_unix_socket(dir.file("my sock"));
};

// readline marks the directories of a list itself.
const std::set<std::string> kSocketsAndDirectories = {"DIR/echo.sock", "DIR/my sock", "DIR/sub dir", "DIR/sockets"};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramCompletionPath,
    ::testing::Values(
        PathCase{{"TapPath"}, "dgram tap DIR/", kSocketsAndDirectories, "-o filenames"},
        PathCase{{"RecvUnixOneWord"}, "dgram recv unix:DIR/", kSocketsAndDirectories, "-o filenames"},
        PathCase{{"RecvUnixTwoWords"}, "dgram recv unix DIR/", kSocketsAndDirectories, "-o filenames"},
        PathCase{{"RelayFrom"}, "dgram relay unix:DIR/e", {"DIR/echo.sock"}, "-o filenames"},
        PathCase{{"SendTo"}, "dgram send unix:DIR/", kSocketsAndDirectories, "-o filenames"},
        PathCase{{"FromOption"}, "dgram send unix:x --from DIR/", kSocketsAndDirectories, "-o filenames"},
        PathCase{{"NoRegularFile"}, "dgram tap DIR/n", {}, "-o filenames"},
        PathCase{{"DirectoryGetsASlashAndNoBlank"}, "dgram tap DIR/su", {"DIR/sub dir/"}, "-o filenames -o nospace"},
        PathCase{{"UnixDirectoryGetsASlashAndNoBlank"},
                 "dgram recv unix:DIR/so",
                 {"DIR/sockets/"},
                 "-o filenames -o nospace"},
        PathCase{{"BlankInTheName"}, "dgram recv unix:DIR/my", {"DIR/my sock"}, "-o filenames"},
        PathCase{{"BlankTypedQuoted"}, "dgram tap DIR/my\\ s", {"DIR/my sock"}, "-o filenames"},
        PathCase{{"FileOfSendIsAnyFile"}, "dgram send udp:h:9 -f DIR/n", {"DIR/notes.txt"}, "-o filenames"}),
    test::CaseName());

// The names as readline is to insert them, each a whole entry however
// many blanks it has; readline quotes them (-o filenames) and adds no
// blank after a lone directory (-o nospace).
TEST_P(DgramCompletionPath, OffersSocketsAndDirectoriesOnly) {
    ASSERT_EQ(mkdir(dir.file("sub dir").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("sockets").c_str(), 0700), 0);
    test::write_file(dir.file("notes.txt"), "");
    std::set<std::string> expected;
    for (const std::string& name : GetParam().offered) expected.insert(in_dir(name));
    const Completion c = completion(in_dir(GetParam().line));
    EXPECT_EQ(c.offered, expected);
    EXPECT_EQ(c.compopt, GetParam().compopt);
    rmdir(dir.file("sub dir").c_str());
    rmdir(dir.file("sockets").c_str());
}

// Options refused together, and those refused without another: what the
// completion leaves out after a line is what the command refuses beside
// it, and what it offers the command takes.
struct OptionsCase : test::Case {
    std::vector<std::string> args;     // after dgram
    std::vector<std::string> refused;  // not offered; each with its value, if any
    std::vector<std::string> offered;
};

class DgramCompletionOptions : public ::testing::TestWithParam<OptionsCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramCompletionOptions,
    ::testing::Values(
        OptionsCase{{"RecvAfterJson"}, {"recv", "udp:9", "--json"}, {"--hex", "--hexdump", "--quiet"}, {"--timestamp"}},
        OptionsCase{{"RecvAfterShortJson"}, {"recv", "udp:9", "-j"}, {"--hex", "--hexdump", "--quiet"}, {"--senders"}},
        OptionsCase{{"RecvAfterQuiet"},
                    {"recv", "udp:9", "-q"},
                    {"--hex", "--hexdump", "--json", "--no-squeezing", "--timestamp"},
                    {"--senders"}},
        OptionsCase{{"RecvWithoutCheck"}, {"recv", "udp:9"}, {"--runs 1", "--no-squeezing"}, {"--check", "--quiet"}},
        OptionsCase{{"RecvAfterCheck"},
                    {"recv", "udp:9", "--check"},
                    {"--senders", "--quiet", "--hex", "--hexdump", "--timestamp"},
                    {"--runs 1", "--json"}},
        OptionsCase{{"RecvAfterHexdump"}, {"recv", "udp:9", "-C"}, {"--json", "--quiet"}, {"--no-squeezing"}},
        OptionsCase{{"SendWithoutWait"},
                    {"send", "udp:127.0.0.1:9"},
                    {"--count 1", "--rcvbuf 0", "--reply-hex", "--hexdump", "--json", "--timestamp"},
                    {"--wait 1", "--hex", "--connect"}},
        OptionsCase{{"SendAfterWait"},
                    {"send", "udp:127.0.0.1:9", "--wait", "1"},
                    {"--no-squeezing"},
                    {"--count 1", "--rcvbuf 0", "--reply-hex", "--json", "--timestamp"}},
        OptionsCase{{"SendWithoutFrom"}, {"send", "unix:r"}, {"--force"}, {"--from s"}},
        OptionsCase{{"SendAfterFrom"}, {"send", "unix:r", "--from", "s"}, {}, {"--force"}},
        OptionsCase{
            {"RelayOneWay"}, {"relay", "udp:9", "udp:127.0.0.1:10", "--one-way"}, {"--max-clients 4"}, {"--connect"}},
        OptionsCase{{"RelayAfterFrom"}, {"relay", "udp:9", "unix:r", "--from", "s"}, {"--max-clients 4"}, {"--force"}},
        OptionsCase{{"LoadAfterCount"}, {"load", "udp:127.0.0.1:9", "-c", "5"}, {"--duration 1"}, {"--rate 0"}},
        OptionsCase{{"PingWithoutClosedLoop"},
                    {"ping", "udp:127.0.0.1:9"},
                    {"--timeout-each 1", "--force"},
                    {"--closed-loop", "--rate 5", "--linger 1", "--busy-poll"}},
        OptionsCase{{"PingAfterClosedLoop"},
                    {"ping", "udp:127.0.0.1:9", "--closed-loop"},
                    {"--rate 5"},
                    {"--timeout-each 1", "--count 1", "--busy-poll"}},
        OptionsCase{{"PingAfterDuration"}, {"ping", "udp:127.0.0.1:9", "-d", "1"}, {"--count 1"}, {"--json"}},
        OptionsCase{{"PingAfterFrom"}, {"ping", "unix:r", "--from", "s"}, {}, {"--force"}},
        OptionsCase{{"EchoUnix"}, {"echo", "unix:r"}, {}, {"--force", "--count 1", "--idle 1"}},
        OptionsCase{
            {"TapRestore"}, {"tap", "--restore", "s"}, {"--count 1", "--quiet", "--json", "--max-clients 4"}, {}},
        OptionsCase{{"TapAfterQuiet"}, {"tap", "s", "--quiet"}, {"--hex", "--timestamp"}, {"--count 1"}}),
    test::CaseName());

TEST_P(DgramCompletionOptions, LeavesOutWhatTheCommandRefusesThere) {
    std::string line = "dgram";
    for (const std::string& a : GetParam().args) line += " " + a;
    const std::set<std::string> offered = completed(line + " --");
    // The option and its value as words of the command line after args.
    auto with = [&](const std::string& option) {
        std::vector<std::string> args = GetParam().args;
        std::istringstream words(option);
        for (std::string w; words >> w;) args.push_back(w);
        return test::parse_command_line(args);
    };
    for (const std::string& option : GetParam().refused) {
        EXPECT_EQ(offered.count(option.substr(0, option.find(' '))), 0U) << option;
        EXPECT_EQ(with(option).status, 2) << option << ": the command takes it";
    }
    for (const std::string& option : GetParam().offered) {
        EXPECT_EQ(offered.count(option.substr(0, option.find(' '))), 1U) << option;
        const test::Parsed taken = with(option);
        EXPECT_EQ(taken.status, -1) << option << ": " << taken.output.err;
    }
}

}  // namespace
