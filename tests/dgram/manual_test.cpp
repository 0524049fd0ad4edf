// dgram(1) against the tool's own help: each command's options in its
// SYNOPSIS line, and in an OPTIONS entry that names the command, so that
// the page and --help cannot drift apart.
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/cases.h"
#include "support/dgram.h"
#include "support/files.h"

namespace {

// A section of the page as written, its \- read as the dash it prints.
std::string section(const std::string& name) {
    const std::string page =
        std::regex_replace(test::read_file(MY_SOCKET_SOURCE_DIR "/tools/dgram.1.in"), std::regex(R"(\\-)"), "-");
    const size_t start = page.find("\n.SH " + name + "\n");
    if (start == std::string::npos) return "";
    return page.substr(start, page.find("\n.SH ", start + 1) - start);
}

// The parts of a section between the lines `separator` (.br, .TP).
std::vector<std::string> parts(const std::string& text, const std::string& separator) {
    std::vector<std::string> found;
    for (size_t at = 0; at < text.size();) {
        const size_t next = text.find("\n" + separator + "\n", at);
        found.push_back(text.substr(at, next - at));
        if (next == std::string::npos) break;
        at = next + separator.size() + 2;
    }
    return found;
}

// The options that roff text names, by their long names when the help
// gives one.
std::set<std::string> options_in(const std::string& text, const std::map<std::string, std::string>& help) {
    std::map<std::string, std::string> long_of;
    for (const auto& [long_name, short_name] : help)
        if (!short_name.empty()) long_of[short_name] = long_name;
    std::set<std::string> names;
    const std::regex option(R"((?:^|[\s"\[|])(--?[A-Za-z][A-Za-z-]*))");
    for (std::sregex_iterator m(text.begin(), text.end(), option), end; m != end; ++m) {
        const std::string name = (*m)[1];
        names.insert(long_of.count(name) != 0 ? long_of.at(name) : name);
    }
    return names;
}

// SYNOPSIS, by what its lines say in bold outside the brackets: "recv",
// "recv --check", "tap --restore".
std::map<std::string, std::string> synopsis_lines() {
    std::map<std::string, std::string> lines;
    for (const std::string& entry : parts(section("SYNOPSIS"), ".br")) {
        std::string key;
        std::istringstream rows(entry);
        for (std::string row; std::getline(rows, row);)
            if (row.rfind(".B ", 0) == 0) key += (key.empty() ? "" : " ") + row.substr(3);
        if (key.rfind("dgram ", 0) == 0) lines[key.substr(6)] = entry;
    }
    return lines;
}

// OPTIONS, each entry's text by the long names of its options.
std::map<std::string, std::string> options_entries(const std::map<std::string, std::string>& help) {
    std::map<std::string, std::string> entries;
    for (const std::string& entry : parts(section("OPTIONS"), ".TP")) {
        const size_t tag_end = entry.find('\n');
        for (const std::string& name : options_in(entry.substr(0, tag_end), help))
            entries[name] = entry.substr(tag_end + 1);
    }
    return entries;
}

struct Usage : test::Case {
    const char* synopsis;            // its SYNOPSIS line, after "dgram"
    const char* command;             // whose --help gives its options
    std::set<std::string> left_out;  // of the help's, not on that line
};

class DgramManual : public ::testing::TestWithParam<Usage> {
protected:
    // What the line must name: the help's options but --help and those left out.
    std::set<std::string> expected() const {
        std::set<std::string> names;
        for (const auto& [name, short_name] : test::help_options(GetParam().command))
            if (name != "--help" && GetParam().left_out.count(name) == 0) names.insert(name);
        return names;
    }
};

const std::set<std::string> kDatagramLines = {"--hex",          "--hexdump",   "--json",
                                              "--no-squeezing", "--timestamp", "--quiet"};

INSTANTIATE_TEST_SUITE_P(
    Commands, DgramManual,
    ::testing::Values(Usage{{"Recv"}, "recv", "recv", {"--check", "--runs"}},
                      Usage{{"RecvCheck"},
                            "recv --check",
                            "recv",
                            {"--hex", "--hexdump", "--no-squeezing", "--timestamp", "--quiet", "--senders"}},
                      Usage{{"Send"}, "send", "send", {}}, Usage{{"Relay"}, "relay", "relay", {}},
                      Usage{{"Load"}, "load", "load", {}}, Usage{{"Echo"}, "echo", "echo", {}},
                      Usage{{"Ping"}, "ping", "ping", {}}, Usage{{"Tap"}, "tap", "tap", {"--restore"}},
                      Usage{{"TapRestore"},
                            "tap --restore",
                            "tap",
                            {"--hex", "--hexdump", "--json", "--no-squeezing", "--timestamp", "--quiet", "--count",
                             "--timeout", "--idle", "--max-clients"}}),
    test::CaseName());

TEST_P(DgramManual, SynopsisLineNamesEveryOptionTheCommandTakesThere) {
    const std::map<std::string, std::string> lines = synopsis_lines();
    ASSERT_EQ(lines.count(GetParam().synopsis), 1U) << section("SYNOPSIS");
    const std::string& line = lines.at(GetParam().synopsis);
    EXPECT_EQ(options_in(line, test::help_options(GetParam().command)), expected()) << line;
}

TEST_P(DgramManual, EachOptionHasAnEntryThatNamesTheCommand) {
    const std::map<std::string, std::string> entries = options_entries(test::help_options(GetParam().command));
    const std::regex command(std::string(R"(\b)") + GetParam().command + R"(\b)");
    for (const std::string& name : expected()) {
        ASSERT_EQ(entries.count(name), 1U) << name << " has no entry in OPTIONS";
        EXPECT_TRUE(std::regex_search(entries.at(name), command))
            << name << "'s entry does not name " << GetParam().command << ":\n"
            << entries.at(name);
    }
}

}  // namespace
