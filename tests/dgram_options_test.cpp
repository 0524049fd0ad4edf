// dgram's command line: bad arguments, help and version.
#include <algorithm>

#include "support/dgram.h"

namespace {

using test::dgram;
using test::Finished;

// Runs the dgram program on command lines that end before any datagram is sent or received, and
// checks the exit status and both output streams. Two tables drive parameterized suites: rejected
// arguments must give status 2 and a single line on stderr, help requests must give status 0 and
// text on stdout. Plain tests cover a file name that looks like an option, and the version flags.
// All of them share this fixture, whose temp directory supplies the overlong paths and shows
// whether a rejected command left a file behind.
class DgramOptions : public test::Dgram {};

struct BadArguments {
    const char* name;
    std::vector<std::string> args;  // LONG stands for a path of 120 characters in the temp dir
};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// BadArguments; a failing case then shows its name.
void PrintTo(const BadArguments& c, std::ostream* os) { *os << c.name; }

class DgramBadArguments : public DgramOptions, public ::testing::WithParamInterface<BadArguments> {};

// The lambda turns each name into the suffix of a test name, so names must be unique and hold only
// letters, digits or underscores. PortTooLarge uses 65536, one above the largest 16-bit port.
INSTANTIATE_TEST_SUITE_P(
    Cases, DgramBadArguments,
    ::testing::Values(
        BadArguments{"NoCommand", {}}, BadArguments{"UnknownCommand", {"frob"}}, BadArguments{"NoEndpoint", {"recv"}},
        BadArguments{"UnknownTransport", {"recv", "tcp", "80"}}, BadArguments{"NoPort", {"recv", "udp"}},
        BadArguments{"PortTooLarge", {"recv", "udp", "65536"}}, BadArguments{"NegativePort", {"recv", "udp", "-1"}},
        BadArguments{"PortWithLetters", {"recv", "udp", "12x"}},
        BadArguments{"PortWithLeadingBlank", {"recv", "udp", " 0"}},
        BadArguments{"PortWithTrailingBlank", {"recv", "udp", "0 "}},
        BadArguments{"PortWithPlus", {"recv", "udp", "+0"}}, BadArguments{"OneWordWithoutColon", {"recv", "udp0"}},
        BadArguments{"CountZero", {"recv", "udp", "0", "--count", "0"}},
        BadArguments{"CountWithPlus", {"recv", "udp", "0", "--count=+1"}},
        BadArguments{"CountMissing", {"recv", "udp", "0", "--count"}},
        BadArguments{"TimeoutNotSeconds", {"recv", "udp", "0", "--timeout", "soon"}},
        BadArguments{"IdleNegative", {"recv", "udp", "0", "-i", "-1"}},
        BadArguments{"MaxSizeZero", {"recv", "udp", "0", "--max-size", "0"}},
        BadArguments{"TwoFormats", {"recv", "udp", "0", "--hex", "--json"}},
        BadArguments{"ConnectOnRecv", {"recv", "udp", "0", "--connect"}},
        BadArguments{"ForceOnUdp", {"recv", "udp", "0", "--force"}}, BadArguments{"EmptyPath", {"recv", "unix", ""}},
        BadArguments{"EmptyPathOneWord", {"recv", "unix:"}}, BadArguments{"RecvPathTooLong", {"recv", "unix", "LONG"}},
        BadArguments{"HostName", {"send", "udp", "localhost:9"}},
        BadArguments{"NoSendPort", {"send", "udp", "127.0.0.1"}},
        BadArguments{"SendPortZero", {"send", "udp", "127.0.0.1:0"}},
        BadArguments{"BadAddress", {"send", "udp", "300.1.1.1:9"}},
        BadArguments{"SendPathTooLong", {"send", "unix", "LONG"}},
        BadArguments{"FromTooLong", {"send", "unix", "r", "--from", "LONG"}},
        BadArguments{"FromEmpty", {"send", "unix", "r", "--from", ""}},
        BadArguments{"DevOnUnix", {"send", "unix", "r", "--dev", "lo"}},
        BadArguments{"FromOnUdp", {"send", "udp", "127.0.0.1:9", "--from", "x"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(DgramBadArguments, GiveOneLineAndStatusTwoAndTouchNothing) {
    std::vector<std::string> args;
    // LONG is replaced here because the table is built before a fixture, and so its directory,
    // exists. The file name alone has 120 characters, which is already more than the 108 bytes
    // Linux allows in sun_path.
    for (const std::string& a : GetParam().args)
        args.push_back(a == "LONG" ? dir.path() + "/" + std::string(120, 'l') : a);
    // The input gives a send command something to transmit, so wrongly accepting its arguments
    // would not pass as a run with nothing to do.
    Finished r = test::run_program(dgram(args), "must not be sent\n");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output.out, "");
    const std::string& err = r.output.err;
    // With position 0, rfind can match only at the start, so this is a prefix test.
    EXPECT_EQ(err.rfind("dgram: ", 0), 0U) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // The searched text includes the newline, and the check above allows just one, so the hint has
    // to end that line.
    EXPECT_NE(err.find(" (see 'dgram --help')\n"), std::string::npos) << err;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{}) << "something was created";
}

struct Help {
    const char* name;
    std::vector<std::string> args;
    // Searched for anywhere in stdout, so the text around it is free to change.
    std::string usage;
};
void PrintTo(const Help& c, std::ostream* os) { *os << c.name; }

class DgramHelp : public DgramOptions, public ::testing::WithParamInterface<Help> {};

INSTANTIATE_TEST_SUITE_P(Cases, DgramHelp,
                         ::testing::Values(Help{"Main", {"--help"}, "Usage: dgram [OPTIONS] SUBCOMMAND"},
                                           Help{"MainShort", {"-h"}, "Usage: dgram [OPTIONS] SUBCOMMAND"},
                                           Help{"Recv", {"recv", "--help"}, "Usage: dgram recv [OPTIONS]"},
                                           Help{"Send", {"send", "unix", "-h"}, "Usage: dgram send [OPTIONS]"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Help wins over an incomplete command: recv alone is rejected with status 2 above, while recv
// --help ends with 0.
TEST_P(DgramHelp, IsPrintedOnTheStandardOutput) {
    Finished r = test::run_program(dgram(GetParam().args));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.out.find(GetParam().usage), std::string::npos) << r.output.out;
    EXPECT_EQ(r.output.err, "");
}

TEST_F(DgramOptions, FileDashHIsAFileNameNotTheHelp) {
    // The word after --file is taken as its value even when it looks like an option. The arguments
    // are therefore valid and the failure comes from opening the file, hence status 1 and not 2.
    // The working directory must hold no file named -h.
    Finished r = test::run_program(dgram({"send", "udp", "127.0.0.1:9", "--file", "-h"}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output.out, "");
    EXPECT_EQ(r.output.err, "dgram: cannot open -h: No such file or directory\n");
}

TEST_F(DgramOptions, VersionNamesTheToolAndTheLibrary) {
    for (const char* flag : {"--version", "-V"}) {
        Finished r = test::run_program(dgram({flag}));
        EXPECT_EQ(r.exit_code, 0);
        // The leading std::string makes every + a string concatenation. Tool and library are
        // expected to report the same version.
        EXPECT_EQ(r.output.out, std::string("dgram ") + MY_SOCKET_VERSION + " (my_socket " + MY_SOCKET_VERSION + ")\n");
    }
}

}  // namespace
