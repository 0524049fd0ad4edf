// dgram's command line, read in this process: bad arguments and help.
#include <algorithm>
#include <set>

#include "dgram/core/peers.h"
#include "support/cases.h"
#include "support/dgram.h"

namespace {

// Shared base of the fixtures and plain tests below. It adds nothing to test::Dgram, whose `dir`
// the bad-argument and runnable tests use for long paths and to see whether reading the words left
// something on disk.
class DgramOptions : public test::Dgram {};

// The help that a bad argument names: its command's own, or dgram's where
// the words name no command.
std::string help_for(const std::vector<std::string>& args) {
    // The words that count as a command here. A command missing from this set would have its
    // bad-argument rows expect "dgram --help", so the set must grow with the rows.
    const std::set<std::string> commands{"recv", "send", "relay", "load", "tap", "echo", "ping"};
    // The emptiness test has to come first, as the NoCommand row has no args[0] to read. {"recv",
    // "tcp", "80"} gives "dgram recv --help", while {} and {"frob"} both give "dgram --help".
    return !args.empty() && commands.count(args[0]) != 0 ? "dgram " + args[0] + " --help" : "dgram --help";
}

// One command line that must be refused. The row does not hold the wording of the refusal: rows of
// this kind check its shape and its hint, and the word-for-word lines are in BadValue.
struct BadArguments : test::Case {
    // The 120 characters alone exceed the 108 bytes that sun_path has on Linux, so the path is too
    // long however short the temp directory's own name is.
    std::vector<std::string> args;  // LONG stands for a path of 120 characters in the temp dir
};

// Takes the fixture's directory and the row together: WithParamInterface supplies GetParam()
// without a second ::testing::Test base.
class DgramBadArguments : public DgramOptions, public ::testing::WithParamInterface<BadArguments> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramBadArguments,
    ::testing::Values(
        BadArguments{{"NoCommand"}, {}}, BadArguments{{"UnknownCommand"}, {"frob"}},
        BadArguments{{"NoEndpoint"}, {"recv"}}, BadArguments{{"UnknownTransport"}, {"recv", "tcp", "80"}},
        BadArguments{{"NoPort"}, {"recv", "udp"}}, BadArguments{{"PortTooLarge"}, {"recv", "udp", "65536"}},
        BadArguments{{"NegativePort"}, {"recv", "udp", "-1"}},
        BadArguments{{"PortWithLetters"}, {"recv", "udp", "12x"}},
        BadArguments{{"PortWithLeadingBlank"}, {"recv", "udp", " 0"}},
        BadArguments{{"PortWithTrailingBlank"}, {"recv", "udp", "0 "}},
        BadArguments{{"PortWithPlus"}, {"recv", "udp", "+0"}}, BadArguments{{"OneWordWithoutColon"}, {"recv", "udp0"}},
        BadArguments{{"CountZero"}, {"recv", "udp", "0", "--count", "0"}},
        BadArguments{{"CountWithPlus"}, {"recv", "udp", "0", "--count=+1"}},
        BadArguments{{"CountMissing"}, {"recv", "udp", "0", "--count"}},
        BadArguments{{"TimeoutNotSeconds"}, {"recv", "udp", "0", "--timeout", "soon"}},
        BadArguments{{"IdleNegative"}, {"recv", "udp", "0", "-i", "-1"}},
        BadArguments{{"MaxSizeZero"}, {"recv", "udp", "0", "--max-size", "0"}},
        BadArguments{{"TwoFormats"}, {"recv", "udp", "0", "--hex", "--json"}},
        BadArguments{{"ConnectOnRecv"}, {"recv", "udp", "0", "--connect"}},
        BadArguments{{"ForceOnUdp"}, {"recv", "udp", "0", "--force"}},
        BadArguments{{"EmptyPath"}, {"recv", "unix", ""}}, BadArguments{{"EmptyPathOneWord"}, {"recv", "unix:"}},
        BadArguments{{"RecvPathTooLong"}, {"recv", "unix", "LONG"}},
        BadArguments{{"ShortDottedAddress"}, {"send", "udp", "127.1:9"}},
        BadArguments{{"EmptyHost"}, {"send", "udp", ":9"}}, BadArguments{{"NoSendPort"}, {"send", "udp", "127.0.0.1"}},
        BadArguments{{"SendPortZero"}, {"send", "udp", "127.0.0.1:0"}},
        BadArguments{{"BadAddress"}, {"send", "udp", "300.1.1.1:9"}},
        BadArguments{{"SendPathTooLong"}, {"send", "unix", "LONG"}},
        BadArguments{{"FromTooLong"}, {"send", "unix", "r", "--from", "LONG"}},
        BadArguments{{"FromEmpty"}, {"send", "unix", "r", "--from", ""}},
        BadArguments{{"DevOnUnix"}, {"send", "unix", "r", "--dev", "lo"}},
        BadArguments{{"FromOnUdp"}, {"send", "udp", "127.0.0.1:9", "--from", "x"}},
        BadArguments{{"ForceWithoutFrom"}, {"send", "unix", "r", "--force"}},
        BadArguments{{"CheckWithTimestamp"}, {"recv", "udp", "0", "--check", "-t"}},
        BadArguments{{"QuietWithHex"}, {"recv", "udp", "0", "-q", "-x"}},
        BadArguments{{"QuietWithHexdump"}, {"recv", "udp", "0", "-q", "-C"}},
        BadArguments{{"QuietWithJson"}, {"tap", "s", "--json", "--quiet"}},
        BadArguments{{"QuietWithNoSqueezing"}, {"recv", "udp", "0", "-C", "-v", "-q"}},
        BadArguments{{"QuietWithTimestamp"}, {"tap", "s", "-q", "-t"}},
        BadArguments{{"CheckWithHex"}, {"recv", "udp", "0", "--check", "-x"}},
        BadArguments{{"CheckWithHexdump"}, {"recv", "udp", "0", "--check", "-C"}},
        BadArguments{{"RelayWithOneEndpoint"}, {"relay", "udp:0"}},
        BadArguments{{"RelayInTwoWords"}, {"relay", "udp", "0", "unix:r"}},
        BadArguments{{"RelayToAPortAlone"}, {"relay", "udp:0", "udp:9"}},
        BadArguments{{"LoadWithoutAnEnd"}, {"load", "udp:127.0.0.1:9"}},
        BadArguments{{"LoadWithTwoEnds"}, {"load", "udp:127.0.0.1:9", "-c", "1", "-d", "1"}},
        BadArguments{{"LoadSmallerThanItsStamp"}, {"load", "udp:127.0.0.1:9", "-c", "1", "-s", "39"}},
        BadArguments{{"LoadRateTooHigh"}, {"load", "udp:127.0.0.1:9", "-c", "1", "-r", "100000001"}},
        BadArguments{{"BurstZero"}, {"load", "udp:127.0.0.1:9", "-c", "1", "-r", "10", "--burst", "0"}},
        BadArguments{{"BurstNegative"}, {"load", "udp:127.0.0.1:9", "-c", "1", "-r", "10", "--burst", "-5"}},
        BadArguments{{"BurstPastItsBound"}, {"load", "udp:127.0.0.1:9", "-c", "1", "-r", "10", "--burst", "100001"}},
        BadArguments{{"BurstNotANumber"}, {"load", "udp:127.0.0.1:9", "-c", "1", "-r", "10", "--burst", "many"}},
        BadArguments{{"BurstFraction"}, {"load", "udp:127.0.0.1:9", "-c", "1", "-r", "10", "--burst", "2.5"}},
        BadArguments{{"BurstWithoutARate"}, {"load", "udp:127.0.0.1:9", "-c", "1", "--burst", "10"}},
        BadArguments{{"RelayToItselfOnLoopback"}, {"relay", "udp:9", "udp:127.0.0.1:9"}},
        BadArguments{{"RelayToItselfOnAnotherLoopbackAddress"}, {"relay", "udp:9", "udp:127.7.7.7:9"}},
        BadArguments{{"RelayToItselfOnAnyAddress"}, {"relay", "udp:9", "udp:0.0.0.0:9"}},
        BadArguments{{"RelayToItselfOnItsOwnAddress"}, {"relay", "udp:127.0.0.1:9", "udp:127.0.0.1:9"}},
        BadArguments{{"RelayOnLoopbackToAnyAddress"}, {"relay", "udp:127.0.0.1:9", "udp:0.0.0.0:9"}},
        BadArguments{{"RelayOnAnyAddressNamed"}, {"relay", "udp:0.0.0.0:9", "udp:127.0.0.1:9"}},
        BadArguments{{"ListenOnAShortDottedAddress"}, {"recv", "udp:127.1:0"}},
        BadArguments{{"RelayToItsOwnPath"}, {"relay", "unix:r", "unix:./r"}},
        BadArguments{{"RelaySendingFromItsOwnPath"}, {"relay", "unix:r", "unix:s", "--from", "./r"}},
        BadArguments{{"RelayForcedWithoutAPath"}, {"relay", "udp:0", "udp:127.0.0.1:9", "--force"}},
        BadArguments{{"NoSqueezingWithoutHexdump"}, {"recv", "udp", "0", "-v"}},
        BadArguments{{"ReceiveBufferOnUnix"}, {"recv", "unix", "r", "--rcvbuf", "0"}},
        BadArguments{{"RelayReceiveBufferOnUnix"}, {"relay", "unix:r", "udp:127.0.0.1:9", "--rcvbuf", "1"}},
        BadArguments{{"IntervalZero"}, {"recv", "udp", "0", "--interval", "0"}},
        BadArguments{{"LoadIntervalZero"}, {"load", "udp:127.0.0.1:9", "-c", "1", "--interval", "0.000"}},
        BadArguments{{"TapWithoutAPath"}, {"tap"}}, BadArguments{{"TapOfTwoPaths"}, {"tap", "a", "b"}},
        BadArguments{{"TapPathTooLong"}, {"tap", "LONG"}},
        BadArguments{{"MaxClientsZero"}, {"tap", "p", "--max-clients", "0"}},
        BadArguments{{"MaxClientsNotANumber"}, {"tap", "p", "--max-clients", "many"}},
        BadArguments{{"MaxClientsWithPlus"}, {"relay", "udp:0", "udp:127.0.0.1:9", "--max-clients", "+4"}},
        BadArguments{{"MaxClientsPastTheMachine"}, {"relay", "udp:0", "unix:r", "--max-clients", "99999999999"}},
        BadArguments{{"MaxClientsMissing"}, {"relay", "udp:0", "udp:127.0.0.1:9", "--max-clients"}},
        BadArguments{{"MaxClientsOneWay"}, {"relay", "udp:0", "udp:127.0.0.1:9", "--one-way", "--max-clients", "4"}},
        BadArguments{{"MaxClientsWithFrom"}, {"relay", "udp:0", "unix:r", "--from", "s", "--max-clients", "4"}},
        BadArguments{{"MaxClientsWithRestore"}, {"tap", "--restore", "p", "--max-clients", "4"}},
        BadArguments{{"EchoWithoutAnEndpoint"}, {"echo"}},
        BadArguments{{"EchoToAHost"}, {"echo", "udp:127.0.0.1:9", "udp:9"}},
        BadArguments{{"EchoForcedOnUdp"}, {"echo", "udp:0", "--force"}},
        BadArguments{{"EchoReceiveBufferOnUnix"}, {"echo", "unix:r", "--rcvbuf", "1"}},
        BadArguments{{"PingWithoutAnEndpoint"}, {"ping"}}, BadArguments{{"PingToAPortAlone"}, {"ping", "udp:9"}},
        BadArguments{{"PingWithTwoEnds"}, {"ping", "udp:127.0.0.1:9", "-c", "1", "-d", "1"}},
        BadArguments{{"PingRateZero"}, {"ping", "udp:127.0.0.1:9", "-r", "0"}},
        BadArguments{{"PingPacedAndClosedLoop"}, {"ping", "udp:127.0.0.1:9", "-r", "10", "--closed-loop"}},
        BadArguments{{"PingTimeOutEachWithoutAClosedLoop"}, {"ping", "udp:127.0.0.1:9", "--timeout-each", "1"}},
        BadArguments{{"PingLingerZero"}, {"ping", "udp:127.0.0.1:9", "--linger", "0"}},
        BadArguments{{"PingSmallerThanItsStamp"}, {"ping", "udp:127.0.0.1:9", "-s", "39"}},
        BadArguments{{"PingFromOnUdp"}, {"ping", "udp:127.0.0.1:9", "--from", "p"}},
        BadArguments{{"PingDevOnUnix"}, {"ping", "unix:r", "--dev", "lo"}}),
    test::CaseName());

// Holds for a refusal of whatever kind: status 2, nothing on the standard output, one line on the
// standard error that ends in the hint, and an untouched directory.
TEST_P(DgramBadArguments, GiveOneLineAndStatusTwoAndTouchNothing) {
    std::vector<std::string> args;
    // LONG is replaced here and not in the table because the rows are built before a fixture, and
    // so its directory, exists. The whole word must match; a row that wrote "unix:LONG" would be
    // passed on as it stands.
    for (const std::string& a : GetParam().args)
        args.push_back(a == "LONG" ? dir.path() + "/" + std::string(120, 'l') : a);
    // Reads the words without starting the program and hands back the status with both outputs.
    // The tests below rely on three statuses: 2 for a refusal, 0 for help that was printed, -1 for
    // a command that was read and could now run.
    const test::Parsed r = test::parse_command_line(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output.out, "");
    const std::string& err = r.output.err;
    // rfind with position 0 can match at the start alone, so this is a prefix test; a "dgram: "
    // further along the line would not satisfy it.
    EXPECT_EQ(err.rfind("dgram: ", 0), 0U) << err;
    // With one newline in the text, and the hint below matched together with its own newline, the
    // hint is what closes the line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // The hint is worked out from the row's first word, so a row for recv fails if its refusal
    // points to the main help or to another command's.
    EXPECT_NE(err.find(" (see '" + help_for(GetParam().args) + "')\n"), std::string::npos) << err;
    // A refusal has to come before a socket is bound or a file is made. Comparing with an empty
    // list, rather than testing for emptiness, makes a failure print the names that were found.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{}) << "something was created";
}

// A bad argument names the help of the command it was given to, each
// command's its own; dgram's only where no command was named.
struct NamedHelp : test::Case {
    // May be empty or start with an unknown word, unlike the words of BadValue, since the expected
    // line below is written out in full.
    std::vector<std::string> args;
    // The complete standard error, from "dgram: " to the newline, compared for equality.
    std::string line;
};

// Separate from DgramBadArguments because its rows carry the line to expect and its test compares
// nothing but that line and the status.
class DgramNamedHelp : public DgramOptions, public ::testing::WithParamInterface<NamedHelp> {};

// Five commands each with a refusal of their own, an unknown option, and the two cases without a
// command. NoCommand and UnknownCommand expect the same line: "frob" is not repeated in it, the
// main help being all that can be pointed to. Recv and Send show that the range in the text
// follows the command: port 0 is in range when listening, so recv says 0 to 65535, and out of
// range as a destination, so send says 1 to 65535.
INSTANTIATE_TEST_SUITE_P(
    Cases, DgramNamedHelp,
    ::testing::Values(
        NamedHelp{{"Recv"},
                  {"recv", "udp", "65536"},
                  "dgram: PORT must be a whole number from 0 to 65535: '65536' (see 'dgram recv --help')\n"},
        NamedHelp{{"Send"},
                  {"send", "udp:127.0.0.1:0"},
                  "dgram: PORT must be a whole number from 1 to 65535: '0' (see 'dgram send --help')\n"},
        NamedHelp{{"Relay"},
                  {"relay", "udp:0"},
                  "dgram: endpoints: At least 2 required but received 1 (see 'dgram relay --help')\n"},
        NamedHelp{{"Load"},
                  {"load", "udp:127.0.0.1:9"},
                  "dgram: load needs --count N or --duration S (see 'dgram load --help')\n"},
        NamedHelp{{"Tap"}, {"tap"}, "dgram: path is required (see 'dgram tap --help')\n"},
        NamedHelp{{"UnknownOptionOfACommand"},
                  {"recv", "udp", "0", "--bogus"},
                  "dgram: The following argument was not expected: --bogus (see 'dgram recv --help')\n"},
        NamedHelp{{"NoCommand"}, {}, "dgram: A subcommand is required (see 'dgram --help')\n"},
        NamedHelp{{"UnknownCommand"}, {"frob"}, "dgram: A subcommand is required (see 'dgram --help')\n"}),
    test::CaseName());

// Equality covers the hint and the closing newline as well, so a changed wording in the parser has
// to be changed in the rows too.
TEST_P(DgramNamedHelp, IsTheCommandsOwnOrDgramsWithoutOne) {
    const test::Parsed r = test::parse_command_line(GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output.err, GetParam().line);
}

// The line of each kind of bad value, word for word.
struct BadValue : test::Case {
    // The first word must be a command: the test builds the hint from args.at(0), which throws on
    // an empty list, and always expects that word's own help. A line without a command belongs in
    // NamedHelp.
    std::vector<std::string> args;
    std::string line;  // after "dgram: ", before " (see 'dgram COMMAND --help')"
};

// Gives the rows below their own suite name, so that they can be run apart from the looser checks
// of DgramBadArguments.
class DgramBadValue : public DgramOptions, public ::testing::WithParamInterface<BadValue> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramBadValue,
    ::testing::Values(
        BadValue{{"Port"}, {"recv", "udp", "65536"}, "PORT must be a whole number from 0 to 65535: '65536'"},
        BadValue{{"SendPort"}, {"send", "udp:127.0.0.1:0"}, "PORT must be a whole number from 1 to 65535: '0'"},
        BadValue{
            {"Count"}, {"recv", "udp", "0", "-c", "+1"}, "--count must be a whole number from 1 to 1000000000: '+1'"},
        BadValue{{"Seconds"}, {"recv", "udp", "0", "-w", "1e3"}, "--timeout must be seconds, e.g. 2 or 0.5: '1e3'"},
        BadValue{{"Idle"}, {"recv", "udp", "0", "--idle", ".5"}, "--idle must be seconds, e.g. 2 or 0.5: '.5'"},
        BadValue{{"MaxSize"},
                 {"recv", "udp", "0", "--max-size", "2147483648"},
                 "--max-size must be a whole number from 1 to 2147483647: '2147483648'"},
        BadValue{{"Size"},
                 {"load", "udp:127.0.0.1:9", "-c", "1", "-s", "39"},
                 "--size must be a whole number from 40 to 2147483647: '39'"},
        BadValue{{"Burst"},
                 {"load", "udp:127.0.0.1:9", "-c", "1", "-r", "10", "--burst", "100001"},
                 "--burst must be a whole number from 1 to 100000: '100001'"},
        BadValue{{"BurstUnpaced"},
                 {"load", "udp:127.0.0.1:9", "-c", "1", "-r", "0", "--burst", "2"},
                 "--burst is for a paced run: give --rate N above 0"},
        BadValue{{"OneWord"}, {"recv", "udp9"}, "expected udp:[ADDR:]PORT or unix:PATH, got 'udp9'"},
        BadValue{{"ListenAddress"}, {"recv", "udp", "300.1.1.1:0"}, "not an IPv4 address: '300.1.1.1'"},
        BadValue{{"Transport"}, {"recv", "tcp", "80"}, "unknown transport 'tcp' (udp or unix)"},
        BadValue{{"EmptyPath"}, {"recv", "unix:"}, "PATH is empty"},
        BadValue{{"HostShortened"},
                 {"send", "udp", "127.1:9"},
                 "HOST '127.1' is 127.0.0.1 in the shortened (fewer than four parts) form of inet_aton(3), which dgram "
                 "does not take: write 127.0.0.1"},
        BadValue{{"HostHexadecimal"},
                 {"send", "udp:0x7f000001:9"},
                 "HOST '0x7f000001' is 127.0.0.1 in the hexadecimal form of inet_aton(3), which dgram does not take: "
                 "write 127.0.0.1"},
        BadValue{{"HostOneNumber"},
                 {"load", "udp:2130706433:9", "-c", "1"},
                 "HOST '2130706433' is 127.0.0.1 in the one number form of inet_aton(3), which dgram does not take: "
                 "write 127.0.0.1"},
        BadValue{{"HostOctal"},
                 {"relay", "udp:0", "udp:0177.0.0.1:9"},
                 "HOST '0177.0.0.1' is 127.0.0.1 in the octal (a part with a leading 0) form of inet_aton(3), which "
                 "dgram does not take: write 127.0.0.1"},
        BadValue{{"ListenAddressOctal"},
                 {"recv", "udp:010.0.0.1:0"},
                 "HOST '010.0.0.1' is 8.0.0.1 in the octal (a part with a leading 0) form of inet_aton(3), which dgram "
                 "does not take: write 8.0.0.1"},
        BadValue{
            {"HostTrailingText"},
            {"send", "udp:127.0.0.1 x:9"},
            "HOST '127.0.0.1 x' is 127.0.0.1 in the trailing text (a blank and what follows) form of inet_aton(3), "
            "which dgram does not take: write 127.0.0.1"},
        BadValue{{"HostIpv6Bracketed"},
                 {"send", "udp:[::1]:9"},
                 "HOST '[::1]' is an IPv6 address: dgram speaks IPv4 only, as the library does"},
        BadValue{{"HostIpv6"},
                 {"send", "udp", "::1:9"},
                 "HOST '::1' is an IPv6 address: dgram speaks IPv4 only, as the library does"},
        BadValue{{"ListenAddressIpv6"},
                 {"recv", "udp:[::]:0"},
                 "HOST '[::]' is an IPv6 address: dgram speaks IPv4 only, as the library does"},
        BadValue{{"HostIpv6WithAZone"},
                 {"send", "udp:fe80::1%lo:9"},
                 "HOST 'fe80::1%lo' is an IPv6 address: dgram speaks IPv4 only, as the library does"},
        BadValue{{"HostWithAColon"}, {"send", "udp:127.0.0.1::9"}, "not an IPv4 address: '127.0.0.1:'"},
        BadValue{{"EmptyHost"}, {"send", "udp::9"}, "HOST is empty"},
        BadValue{{"NoPort"}, {"send", "udp", "127.0.0.1"}, "expected HOST:PORT, got '127.0.0.1'"},
        BadValue{{"RelayWord"}, {"relay", "udp:0", "unix"}, "expected udp:... or unix:..., got 'unix'"},
        BadValue{{"FromOnUdp"}, {"send", "udp:127.0.0.1:9", "--from", "x"}, "--from is for unix PATH"},
        BadValue{{"FromEmpty"}, {"send", "unix:r", "--from", ""}, "--from PATH is empty"},
        BadValue{{"DevOnUnix"}, {"send", "unix:r", "--dev", "lo"}, "--dev is for udp HOST:PORT"},
        BadValue{{"ConnectOnUnix"}, {"load", "unix:r", "-c", "1", "--connect"}, "--connect is for udp HOST:PORT"},
        BadValue{{"ForceOnUdp"}, {"recv", "udp", "0", "--force"}, "--force is for unix PATH"},
        BadValue{{"EchoForceOnUdp"}, {"echo", "udp:0", "--force"}, "--force is for unix PATH"},
        BadValue{{"ForceWithoutFrom"}, {"send", "unix:r", "--force"}, "--force is for --from PATH"},
        BadValue{{"Check"}, {"recv", "udp", "0", "--check", "-C"}, "--check prints figures, not datagrams"},
        BadValue{{"SendersWithCheck"},
                 {"recv", "udp", "0", "--check", "--senders"},
                 "--senders is for recv without --check"},
        BadValue{{"RunsWithoutCheck"}, {"recv", "udp", "0", "--runs", "2"}, "--runs is for --check"},
        BadValue{{"TwoEnds"},
                 {"load", "udp:127.0.0.1:9", "-c", "1", "-d", "1"},
                 "--count and --duration are one or the other"},
        BadValue{{"NoEnd"}, {"load", "udp:127.0.0.1:9"}, "load needs --count N or --duration S"},
        BadValue{{"ReplyCountWithoutWait"}, {"send", "udp:127.0.0.1:9", "-c", "1"}, "--count is for --wait"},
        BadValue{{"ReplyFormatWithoutWait"},
                 {"send", "udp:127.0.0.1:9", "--reply-hex"},
                 "--reply-hex, --hexdump, --json and --timestamp are for --wait"},
        BadValue{{"ReplyTimestampWithoutWait"},
                 {"send", "unix:r", "-t"},
                 "--reply-hex, --hexdump, --json and --timestamp are for --wait"},
        BadValue{{"ReplyNoSqueezingWithoutHexdump"},
                 {"send", "udp:127.0.0.1:9", "--wait", "1", "-v"},
                 "--no-squeezing is for --hexdump"},
        BadValue{{"Wait"}, {"send", "udp:127.0.0.1:9", "--wait", "-1"}, "--wait must be seconds, e.g. 2 or 0.5: '-1'"},
        BadValue{{"TapRestoreWithMore"}, {"tap", "--restore", "s", "-c", "1"}, "--restore takes PATH alone"},
        BadValue{{"TapNoSqueezingWithoutHexdump"}, {"tap", "s", "-v"}, "--no-squeezing is for --hexdump"},
        BadValue{{"TapEmptyPath"}, {"tap", ""}, "PATH is empty"},
        BadValue{{"QuietWithJson"}, {"recv", "udp:0", "-q", "-j"}, "--json excludes --quiet"},
        BadValue{{"QuietWithTimestamp"}, {"tap", "s", "--quiet", "-t"}, "--timestamp excludes --quiet"},
        BadValue{{"QuietWithCheck"}, {"recv", "udp:0", "--check", "-q"}, "--check prints figures, not datagrams"},
        BadValue{{"TapRestoreQuiet"}, {"tap", "--restore", "s", "-q"}, "--restore takes PATH alone"}),
    test::CaseName());

// Where two rules could apply, the row also fixes which one speaks: recv with --check and -q gets
// the line about --check, not one about --quiet.
TEST_P(DgramBadValue, IsRefusedWithTheLineOfItsRule) {
    const test::Parsed r = test::parse_command_line(GetParam().args);
    EXPECT_EQ(r.status, 2);
    // The row's text is put between the prefix and the hint. For {"recv", "unix:"} that makes
    // "dgram: PATH is empty (see 'dgram recv --help')".
    EXPECT_EQ(r.output.err, "dgram: " + GetParam().line + " (see 'dgram " + GetParam().args.at(0) + " --help')\n");
}

// A command line that takes --max-clients, without the option itself: the test appends it with a
// value it has to ask for at run time.
struct MaxClients : test::Case {
    std::vector<std::string> args;
    // Must be the kind that the parser picks for the same words. With the wrong one the test would
    // compare against another table's bound.
    dgram::Peers::Kind kind;  // of the table, whose bound is the machine's
};

// The rows hold no number, so this suite stands apart from BadValue, whose lines are fixed text.
class DgramMaxClients : public DgramOptions, public ::testing::WithParamInterface<MaxClients> {};

// For a relay the kind follows the endpoint it sends to, not the one it listens on: both relay
// rows listen on udp:0, yet one expects the udp table and the other the named one, which tap
// expects too.
INSTANTIATE_TEST_SUITE_P(
    Cases, DgramMaxClients,
    ::testing::Values(MaxClients{{"Tap"}, {"tap", "p"}, dgram::Peers::Kind::named},
                      MaxClients{{"RelayToUdp"}, {"relay", "udp:0", "udp:127.0.0.1:9"}, dgram::Peers::Kind::udp},
                      MaxClients{{"RelayToUnix"}, {"relay", "udp:0", "unix:r"}, dgram::Peers::Kind::named}),
    test::CaseName());

// Past what the limits allow by one, as every number past its range.
TEST_P(DgramMaxClients, PastWhatTheLimitsAllowIsRefusedWithTheBound) {
    // Asked of the same function whose bound the refusal prints, since the figure depends on the
    // machine and cannot be written in a row. The process's limits must stay as they are until the
    // parser has run, or the two figures would differ.
    const std::string most = std::to_string(dgram::Peers::most_allowed(GetParam().kind));
    // The smallest number that must be refused. Were the bound 500, the words would say 501 and
    // the line would read "from 1 to 500: '501'".
    const std::string past = std::to_string(dgram::Peers::most_allowed(GetParam().kind) + 1);
    std::vector<std::string> args = GetParam().args;
    // Added at the end so that the value is the last word, which the second half of the test
    // replaces through args.back().
    args.insert(args.end(), {"--max-clients", past});
    const test::Parsed r = test::parse_command_line(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output.err, "dgram: --max-clients must be a whole number from 1 to " + most + ": '" + past +
                                "' (see 'dgram " + GetParam().args.at(0) + " --help')\n");
    // Same words with the value lowered by one. This half catches a bound that is off by one,
    // which the refusal alone would not show.
    args.back() = most;
    // -1 is the status of words that were read into a command without being run, so no clients'
    // table of that size is asked for here.
    EXPECT_EQ(test::parse_command_line(args).status, -1) << "the bound itself is taken";
}

// The two ways in which a relay keeps no client sockets. 4 is an ordinary value, so what is
// refused is the combination, and the line has to name the option that caused it.
TEST_F(DgramOptions, MaxClientsOnARelayWithoutClientSocketsSaysWhy) {
    // The same words are the MaxClientsOneWay row of the bad arguments, where the status and the
    // empty standard output are checked; here it is the wording.
    const test::Parsed one_way =
        test::parse_command_line({"relay", "udp:0", "udp:127.0.0.1:9", "--one-way", "--max-clients", "4"});
    EXPECT_EQ(one_way.output.err,
              "dgram: --max-clients is for a relay both ways: --one-way keeps no client sockets (see 'dgram relay "
              "--help')\n");
    // --from implies --one-way, as the relay's help says, but the user did not type --one-way. The
    // line therefore names --from. The words are those of the MaxClientsWithFrom row.
    const test::Parsed from =
        test::parse_command_line({"relay", "udp:0", "unix:r", "--from", "s", "--max-clients", "4"});
    EXPECT_EQ(
        from.output.err,
        "dgram: --max-clients is for a relay both ways: --from keeps no client sockets (see 'dgram relay --help')\n");
}

// A command line that asks for help somewhere among its words, and the usage line that tells whose
// help was printed.
struct Help : test::Case {
    std::vector<std::string> args;
    // Searched for within the output, so it need not be the whole help, but it must be long enough
    // to tell one command from another.
    std::string usage;
};

// Help is no refusal: its rows expect status 0 and the standard output, the reverse of the suites
// above.
class DgramHelp : public DgramOptions, public ::testing::WithParamInterface<Help> {};

// The last two rows show that help wins over errors wherever it stands. "--help recv udp 99999"
// prints recv's help though the option comes before the command, and "recv udp 99999 --count 0 -h"
// prints it though the port and the count before it are both out of range.
INSTANTIATE_TEST_SUITE_P(
    Cases, DgramHelp,
    ::testing::Values(
        Help{{"Main"}, {"--help"}, "Usage: dgram [OPTIONS] SUBCOMMAND"},
        Help{{"MainShort"}, {"-h"}, "Usage: dgram [OPTIONS] SUBCOMMAND"},
        Help{{"Recv"}, {"recv", "--help"}, "Usage: dgram recv [OPTIONS]"},
        Help{{"Send"}, {"send", "unix", "-h"}, "Usage: dgram send [OPTIONS]"},
        Help{{"MainBeforeTheCommand"}, {"--help", "recv", "udp", "99999"}, "Usage: dgram recv [OPTIONS]"},
        Help{{"BeforeABadWord"}, {"recv", "udp", "99999", "--count", "0", "-h"}, "Usage: dgram recv [OPTIONS]"}),
    test::CaseName());

// Sent to the standard output with status 0, so that help which was asked for can be piped and
// does not look like a failure to a script.
TEST_P(DgramHelp, IsPrintedOnTheStandardOutput) {
    const test::Parsed r = test::parse_command_line(GetParam().args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.out.find(GetParam().usage), std::string::npos) << r.output.out;
    // Also proves that a bad word beside --help, as in the rows with port 99999, is not reported.
    EXPECT_EQ(r.output.err, "");
}

// What an option does on the command whose help it is in.
struct HelpLine : test::Case {
    const char* command;
    // The left column exactly as printed, with the placeholder of the value: "--from PATH", not
    // "--from". An option that also has a short name would need that here as well.
    const char* names;
    // The whole description, to the end of its line. It is compared for equality, so a part of it
    // will not do.
    const char* text;
};

// Kept apart from DgramHelp, which looks no further than the usage line.
class DgramHelpLine : public DgramOptions, public ::testing::WithParamInterface<HelpLine> {};

// Options whose name is shared but whose effect is not: --connect on relay matters with --one-way,
// on send it stands alone; --from on relay is the source of every request, on load it replaces a
// temporary path. A description shared between the commands would fail one row of each pair.
INSTANTIATE_TEST_SUITE_P(
    Cases, DgramHelpLine,
    ::testing::Values(
        HelpLine{{"RelayConnect"},
                 "relay",
                 "--connect",
                 "with --one-way, send on a connected UDP socket (both ways every client's socket is connected)"},
        HelpLine{{"RelayFrom"},
                 "relay",
                 "--from PATH",
                 "send every request from a Unix-domain socket bound at PATH; implies --one-way"},
        HelpLine{{"SendConnect"}, "send", "--connect", "send on a connected UDP socket"},
        HelpLine{
            {"LoadFrom"}, "load", "--from PATH", "bind the Unix-domain sender at PATH (default: a private temp path)"}),
    test::CaseName());

// Finds the option's line by its left column, skips the padding, and compares what is left of the
// line.
TEST_P(DgramHelpLine, SaysWhatTheOptionDoesThere) {
    const test::Parsed r = test::parse_command_line({GetParam().command, "--help"});
    EXPECT_EQ(r.status, 0);
    // The newline and two blanks tie the match to the start of an entry, so a mention of the
    // option inside another description is passed over. The blank at the end stops the name from
    // matching a longer one that begins alike.
    const std::string start = std::string("\n  ") + GetParam().names + " ";
    const size_t at = r.output.out.find(start);
    ASSERT_NE(at, std::string::npos) << r.output.out;
    // Padding varies with the length of the name, so blanks are skipped rather than counted. If
    // the description had been moved to the next line, this would stop at the newline and the text
    // cut out below would be empty, which fails the comparison.
    const size_t text = r.output.out.find_first_not_of(' ', at + start.size());
    EXPECT_EQ(r.output.out.substr(text, r.output.out.find('\n', text) - text), GetParam().text) << r.output.out;
}

// A command line that must be accepted. These rows guard against rules that refuse too much, which
// the suites of refusals cannot notice.
struct Runnable : test::Case {
    std::vector<std::string> args;
};

// Uses the fixture's directory too, since accepted words must leave it as empty as refused ones.
class DgramRunnable : public DgramOptions, public ::testing::WithParamInterface<Runnable> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramRunnable,
    ::testing::Values(
        Runnable{{"Recv"}, {"recv", "udp:0", "-C", "-t", "-c", "5", "-w", "0.5", "-i", "1"}},
        Runnable{{"RecvCheck"}, {"recv", "unix", "r", "--check", "--json", "--force"}},
        Runnable{{"Send"}, {"send", "udp", "127.0.0.1:9", "--dev", "lo", "-x"}},
        Runnable{{"SendToAName"}, {"send", "udp:localhost:9"}},
        Runnable{{"SendWaitingForReplies"}, {"send", "udp:127.0.0.1:9", "--wait", "1", "-c", "2", "--reply-hex", "-t"}},
        Runnable{{"SendWaitingHexdumped"}, {"send", "unix:r", "--wait", "0.5", "-C", "-v", "-x"}},
        Runnable{{"SendFromAPath"}, {"send", "unix:r", "--from", "s", "--force", "-f", "-"}},
        Runnable{{"Relay"}, {"relay", "unix:r", "udp:127.0.0.1:9", "--connect", "-c", "1"}},
        Runnable{{"RelayForced"}, {"relay", "unix:r", "unix:s", "--force", "--from", "f"}},
        Runnable{{"RelayToAnotherPort"}, {"relay", "udp:9", "udp:127.0.0.1:10"}},
        Runnable{{"RelayToTheSamePortElsewhere"}, {"relay", "udp:9", "udp:192.0.2.1:9"}},
        Runnable{{"RelayOnOneAddressToAnother"}, {"relay", "udp:127.0.0.2:9", "udp:127.0.0.1:9"}},
        Runnable{{"RecvOnOneAddress"}, {"recv", "udp:127.0.0.1:0"}},
        Runnable{{"RecvOnOneAddressInTwoWords"}, {"recv", "udp", "localhost:0"}},
        Runnable{{"RecvEveryLine"}, {"recv", "udp:0", "-C", "-v"}},
        Runnable{{"RecvBufferAndInterval"}, {"recv", "udp:0", "--rcvbuf", "0", "--interval", "0.5"}},
        Runnable{{"RelayBufferAndInterval"}, {"relay", "udp:0", "unix:r", "--rcvbuf", "65536", "--interval", "1"}},
        Runnable{{"Load"},
                 {"load", "unix", "r", "-r", "0", "-s", "40", "-d", "0.5", "--from", "s", "--interval", "0.1"}},
        Runnable{{"LoadInTheLongestBursts"}, {"load", "udp:127.0.0.1:9", "-d", "1", "-r", "1", "--burst", "100000"}},
        Runnable{{"LoadForced"}, {"load", "unix", "r", "-c", "1", "--from", "s", "--force"}},
        Runnable{{"Tap"}, {"tap", "s", "-t", "-C", "-v", "-c", "5", "-w", "1", "-i", "1"}},
        Runnable{{"TapRestore"}, {"tap", "--restore", "s"}},
        Runnable{{"RecvQuiet"}, {"recv", "udp:0", "-q", "--senders", "--interval", "1", "-c", "5"}},
        Runnable{{"TapQuiet"}, {"tap", "s", "--quiet", "-c", "5", "-i", "1"}},
        Runnable{{"RelayOneWayConnected"}, {"relay", "unix:r", "udp:127.0.0.1:9", "--one-way", "--connect"}}),
    test::CaseName());

// Stops after the reading, so no row receives, sends or waits, and the time limits in the words do
// not slow the test.
TEST_P(DgramRunnable, IsReadIntoACommandSilently) {
    const test::Parsed r = test::parse_command_line(GetParam().args);
    // Prints the refusal when there is one, which tells at once which rule turned the row away.
    EXPECT_EQ(r.status, -1) << r.output.err;
    // Joined so that one comparison covers both outputs; the sum is empty only if each of them is.
    EXPECT_EQ(r.output.out + r.output.err, "");
    // Binding a path, or clearing one for --force, is left to the run itself. The parser may check
    // the words of a --from or a listening path but must not act on them.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{}) << "reading the words created something";
}

}  // namespace
