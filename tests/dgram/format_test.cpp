// dgram's formats, in process: the exact text a person reads for a datagram.
#include <arpa/inet.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "dgram/core/format.h"
#include "dgram/core/net.h"
#include "dgram/core/numbers.h"
#include "dgram/core/senders.h"
#include "support/cases.h"
#include "support/process.h"

namespace {

using dgram::Datagram;
using dgram::Format;

// 0x7f, NUL and 0xff need escapes; a blank does not.
const std::string kTricky("a b\t\n\\\x00\x7f\xff", 9);

using Kind = dgram::Address::Kind;

// A Unix-domain sender as a receive reports it: the kernel counts a path's
// terminating zero, none after an abstract name, and gives no bytes at all
// for an unbound sender.
dgram::Address unix_sender(Kind kind, const std::string& name = "") {
    // The receive-side rule for unbound comes first: there is no name to copy, so the length is 0
    // and the name argument is left unread.
    if (kind == Kind::unbound) return {AF_UNIX, nullptr, 0};
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    const bool abstract = kind == Kind::abstract;
    // An abstract name starts at sun_path[1]; the zeroed struct already holds the zero byte that
    // marks it at sun_path[0]. Nothing here limits the copy, so a name must leave room for one
    // more byte in sun_path: 107 bytes at most where sun_path has 108.
    memcpy(un.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    // The one extra byte is a different one in each kind: the zero after a path, or the zero
    // before an abstract name. "/tmp/s" and the abstract name "/tmp/s" therefore have the same
    // length, 2 + 6 + 1 = 9 on Linux, and only the first byte of sun_path tells them apart.
    return {AF_UNIX, &un, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1)};
}

// Sender and time are fixed so that the tables can spell out whole lines; tests that need another
// sender overwrite d.from afterwards. The length is passed apart from the data, because a datagram
// that was cut has more bytes than were stored.
Datagram datagram(const std::string& data, size_t length) {
    Datagram d;
    // inet_address is given both values in network byte order, hence htonl and htons.
    const sockaddr_in udp = dgram::inet_address(htonl(INADDR_LOOPBACK), htons(9000));
    d.from = {AF_INET, &udp, sizeof udp};
    d.length = length;
    d.data = data;
    // Seconds and nanoseconds: 1000000000 is 2001-09-09T01:46:40 UTC. The nanoseconds end in 789
    // so that the expected .123456 shows microseconds cut off; rounding would give .123457.
    d.time = {1000000000, 123456789};
    return d;
}

// One row for format_datagram without a direction. The expected text includes the final newline,
// so a missing or doubled line end fails as well.
struct Shown : test::Case {
    Format format;
    bool with_time;
    std::string data;
    size_t length;  // the datagram's real length: more than data when it was cut
    std::string expected;
};

class DgramFormat : public ::testing::TestWithParam<Shown> {};

// A datagram stored whole shows one number, a cut one shows stored/real: 4 bytes kept of 8 read
// "4/8" in text, while JSON keeps "length":4 and adds "stored":1. An empty datagram ends right
// after its 0, with no blank behind it. The hexdump closes with the offset past the last byte: 19
// bytes are one line of 16 and one of 3, then 00000013.
INSTANTIATE_TEST_SUITE_P(
    Cases, DgramFormat,
    ::testing::Values(
        Shown{{"Text"}, Format::text, false, kTricky, 9, "127.0.0.1:9000 9 a b\\t\\n\\\\\\x00\\x7f\\xff\n"},
        Shown{{"TextEmpty"}, Format::text, false, "", 0, "127.0.0.1:9000 0\n"},
        Shown{{"TextCut"}, Format::text, false, "abcd", 8, "127.0.0.1:9000 4/8 abcd\n"},
        Shown{{"TextWithTime"}, Format::text, true, "hi", 2, "2001-09-09T01:46:40.123456Z 127.0.0.1:9000 2 hi\n"},
        Shown{{"Hex"}, Format::hex, false, kTricky, 9, "127.0.0.1:9000 9 612062090a5c007fff\n"},
        Shown{{"HexCut"}, Format::hex, false, "\x01", 3, "127.0.0.1:9000 1/3 01\n"},
        Shown{{"HexdumpTwoLines"},
              Format::hexdump,
              false,
              "0123456789abcdef\x01\x02\x7f",
              19,
              "127.0.0.1:9000 19\n"
              "  00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
              "  00000010  01 02 7f                                          |...|\n"
              "  00000013\n"},
        Shown{{"HexdumpEmpty"}, Format::hexdump, false, "", 0, "127.0.0.1:9000 0\n"},
        Shown{
            {"Json"},
            Format::json,
            true,
            "hi",
            2,
            R"({"time":"2001-09-09T01:46:40.123456Z","from":"127.0.0.1:9000","addr":"127.0.0.1","port":9000,"length":2,"hex":"6869","text":"hi","base64":"aGk="})"
            "\n"},
        Shown{
            {"JsonCut"},
            Format::json,
            false,
            std::string(1, '\0'),
            4,
            R"({"from":"127.0.0.1:9000","addr":"127.0.0.1","port":9000,"length":4,"stored":1,"hex":"00","text":"\u0000","base64":"AA=="})"
            "\n"}),
    test::CaseName());

TEST_P(DgramFormat, PrintsTheSenderTheLengthAndTheBytesExactly) {
    const Shown& c = GetParam();
    // The third option is the hexdump's all-lines switch, which DgramHexdump tries both ways;
    // these rows have no repeated line, so it stays off.
    EXPECT_EQ(dgram::format_datagram({c.format, c.with_time, false}, datagram(c.data, c.length)), c.expected);
}

// A tap's lines: the direction after the time, before the sender.
struct Directed : test::Case {
    // The datagram itself is not part of the row: the test sends "hi" through every one of them.
    Format format;
    bool with_time;
    // ">" is towards the server and "<" towards a client.
    const char* direction;
    std::string expected;
};

class DgramFormatDirection : public ::testing::TestWithParam<Directed> {};

// Without a time the direction opens the line. In JSON it is a field of its own between "time" and
// "from", and in a hexdump it stands on the heading line only, not on the dump's lines.
INSTANTIATE_TEST_SUITE_P(
    Cases, DgramFormatDirection,
    ::testing::Values(
        Directed{{"TextToTheServer"}, Format::text, false, ">", "> 127.0.0.1:9000 2 hi\n"},
        Directed{
            {"TextToAClientWithTime"}, Format::text, true, "<", "2001-09-09T01:46:40.123456Z < 127.0.0.1:9000 2 hi\n"},
        Directed{{"Hex"}, Format::hex, false, "<", "< 127.0.0.1:9000 2 6869\n"},
        Directed{{"Hexdump"},
                 Format::hexdump,
                 true,
                 ">",
                 "2001-09-09T01:46:40.123456Z > 127.0.0.1:9000 2\n"
                 "  00000000  68 69                                             |hi|\n"
                 "  00000002\n"},
        Directed{
            {"Json"},
            Format::json,
            true,
            "<",
            R"({"time":"2001-09-09T01:46:40.123456Z","direction":"<","from":"127.0.0.1:9000","addr":"127.0.0.1","port":9000,"length":2,"hex":"6869","text":"hi","base64":"aGk="})"
            "\n"}),
    test::CaseName());

TEST_P(DgramFormatDirection, StandsAfterTheTime) {
    const Directed& c = GetParam();
    // The direction is the optional last argument; the calls that leave it out expect no mark and
    // no "direction" field.
    EXPECT_EQ(dgram::format_datagram({c.format, c.with_time, false}, datagram("hi", 2), c.direction), c.expected);
}

TEST(DgramFormatJson, SenderThatIsNotUtf8IsReplacedNotThrownOn) {
    Datagram d = datagram("", 0);
    d.from = unix_sender(Kind::path, "/tmp/\xff\xfe");
    // Each of the two bad bytes becomes its own U+FFFD (ef bf bd), so "from" alone could not tell
    // ff from fe. "from_base64" carries the seven real bytes: 2f 74 6d gives L3Rt, 70 2f ff gives
    // cC//, and the lone fe gives /g==.
    EXPECT_EQ(dgram::format_datagram({Format::json}, d),
              "{\"from\":\"/tmp/\xef\xbf\xbd\xef\xbf\xbd\",\"from_base64\":\"L3RtcC///g==\","
              "\"kind\":\"path\",\"length\":0,\"hex\":\"\",\"text\":\"\",\"base64\":\"\"}\n");
}

// A tap names the client and the server, either of which may be any bytes.
TEST(DgramFormatJson, TappedNamesThatAreNotUtf8KeepTheirBytes) {
    dgram::TapLine line;
    line.client = unix_sender(Kind::path, "/tmp/\xff");  // L3RtcC// in base64
    line.server = "/srv/\xfe";                           // L3Nydi/+
    for (const bool to_server : {true, false}) {
        SCOPED_TRACE(to_server ? ">" : "<");
        line.to_server = to_server;
        auto j = nlohmann::json::parse(dgram::format_tapped({Format::json}, datagram("", 0), line));
        // The names change places with the direction: towards the server the client is "from" and
        // the server "to", towards the client the reverse.
        EXPECT_EQ(j["from_base64"], to_server ? "L3RtcC//" : "L3Nydi/+");
        EXPECT_EQ(j["to_base64"], to_server ? "L3Nydi/+" : "L3RtcC//");
    }
}

TEST(DgramFormatJson, SendersThatAreNotUtf8KeepTheirBytes) {
    dgram::Senders senders;
    Datagram d = datagram("hi", 2);
    d.from = unix_sender(Kind::path, "/tmp/\xff");
    senders.add(d);
    nlohmann::ordered_json j = dgram::Senders::json(senders.figures());
    // The dump is only for the failure message. It asks for replacement because the library's
    // default is to throw on a string that is not UTF-8, which would hide the mismatch being
    // reported.
    EXPECT_EQ(j["senders"][0]["from_base64"], "L3RtcC//")
        << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Sender : test::Case {
    Kind kind;
    std::string bound;  // a path, or an abstract name after its zero byte
    std::string text;   // as the text line starts
    std::string json;   // as the JSON line starts
};

class DgramFormatSender : public ::testing::TestWithParam<Sender> {};

// In text a name's blank becomes \x20, since a blank ends the field; JSON has quotes and keeps it.
// A relative path that starts with "-", "@" or "pid:" gets "./" in front, so that it cannot pass
// for an unbound sender, an abstract name or a process. JSON leaves such a path as it is, because
// "kind" already tells them apart. The abstract name is built with its length, 7, as its inner
// zero byte would otherwise end it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DgramFormatSender,
    ::testing::Values(
        Sender{{"Plain"}, Kind::path, "/tmp/s", "/tmp/s 0\n", R"({"from":"/tmp/s","kind":"path",)"},
        Sender{{"Blank"}, Kind::path, "/tmp/a b", "/tmp/a\\x20b 0\n", R"({"from":"/tmp/a b","kind":"path",)"},
        Sender{{"Controls"}, Kind::path, "/tmp/a\tb\n", "/tmp/a\\tb\\n 0\n", R"({"from":"/tmp/a\tb\n","kind":"path",)"},
        Sender{{"Abstract"},
               Kind::abstract,
               std::string("na me\0x", 7),
               "@na\\x20me\\x00x 0\n",
               R"({"from":"@na me\u0000x","kind":"abstract",)"},
        Sender{{"AbstractNamedAsAPath"},
               Kind::abstract,
               "/tmp/s",
               "@/tmp/s 0\n",
               R"({"from":"@/tmp/s","kind":"abstract",)"},
        Sender{{"Unbound"}, Kind::unbound, "", "- 0\n", R"({"from":"-","kind":"unbound",)"},
        // Relative paths that would read as another kind of name.
        Sender{{"RelativeDash"}, Kind::path, "-", "./- 0\n", R"({"from":"-","kind":"path",)"},
        Sender{{"RelativeAt"}, Kind::path, "@x", "./@x 0\n", R"({"from":"@x","kind":"path",)"},
        Sender{{"RelativePid"}, Kind::path, "pid:42", "./pid:42 0\n", R"({"from":"pid:42","kind":"path",)"},
        Sender{{"RelativeDashWithABlank"}, Kind::path, "-a b", "./-a\\x20b 0\n", R"({"from":"-a b","kind":"path",)"},
        // And ones that would not.
        Sender{{"RelativeOther"}, Kind::path, "x-@pid:", "x-@pid: 0\n", R"({"from":"x-@pid:","kind":"path",)"},
        Sender{{"RelativePidWithoutColon"}, Kind::path, "pid", "pid 0\n", R"({"from":"pid","kind":"path",)"},
        Sender{{"AbsoluteDash"}, Kind::path, "/-", "/- 0\n", R"({"from":"/-","kind":"path",)"}),
    test::CaseName());

TEST_P(DgramFormatSender, IsOneFieldOfTheTextLineAndItselfInJson) {
    Datagram d = datagram("", 0);
    d.from = unix_sender(GetParam().kind, GetParam().bound);
    EXPECT_EQ(dgram::format_datagram({Format::text}, d), GetParam().text);
    // The row's JSON stops after the comma behind "kind"; the rest is the same for all rows, as
    // the datagram is empty.
    EXPECT_EQ(dgram::format_datagram({Format::json}, d), GetParam().json +
                                                             R"("length":0,"hex":"","text":"","base64":""})"
                                                             "\n");
}

// A path of all 108 bytes of sun_path, with no terminating zero: Linux
// reports 111 bytes, one of its own after sun_path, which is not the
// name's. Here that byte is not even a zero: the name ends with sun_path.
TEST(DgramFormatSender, PathThatFillsSunPathIsPrintedWholeAndNoByteBeyond) {
    // The slash and the fill make exactly the size of sun_path, 1 + 107 = 108 bytes on Linux.
    const std::string path = "/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'w');
    const auto whole = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    // 110 is the length with just the path in it, 111 the length with the additional byte counted.
    // Both must print the same name.
    for (const socklen_t length : {whole, whole + 1}) {
        SCOPED_TRACE(length);
        // A sockaddr_un ends with sun_path, so the byte after it needs a larger buffer to live in.
        sockaddr_storage reported{};
        auto* un = reinterpret_cast<sockaddr_un*>(&reported);
        un->sun_family = AF_UNIX;
        memcpy(un->sun_path, path.data(), path.size());
        // Index 110, the first byte past the struct. If the reported 111 were taken as the name's
        // end, the X would show up in the output.
        reinterpret_cast<char*>(&reported)[sizeof(sockaddr_un)] = 'X';
        Datagram d = datagram("", 0);
        d.from = {AF_UNIX, &reported, length};
        EXPECT_EQ(d.from.kind(), Kind::path);
        EXPECT_EQ(dgram::format_datagram({Format::text}, d), path + " 0\n");
        EXPECT_EQ(dgram::format_datagram({Format::json}, d),
                  R"({"from":")" + path +
                      R"(","kind":"path","length":0,"hex":"","text":"","base64":""})"
                      "\n");
    }
}

// Rows hold input only: what is expected comes from running hexdump itself on the same bytes.
struct Dump : test::Case {
    std::string data;
};

class DgramHexdump : public ::testing::TestWithParam<Dump> {};

// hexdump works in lines of 16 and folds repeats, so the sizes are chosen around 16. 48 zeros are
// three equal lines. 32 a's, 16 b's and 40 a's begin a second run after a different line and end
// in a short one of 8. 24 a's are a full line followed by a short one with the same bytes.
INSTANTIATE_TEST_SUITE_P(Cases, DgramHexdump,
                         ::testing::Values(Dump{{"OneByte"}, "x"}, Dump{{"OneLine"}, "0123456789abcdef"},
                                           Dump{{"ZerosFolded"}, std::string(48, '\0')},
                                           Dump{{"FoldedThenDifferent"}, std::string(32, 'a') + "b"},
                                           Dump{{"FoldedTwice"},
                                                std::string(32, 'a') + std::string(16, 'b') + std::string(40, 'a')},
                                           Dump{{"SameButShortLastLine"}, std::string(24, 'a')},
                                           Dump{{"EveryByte"},
                                                [] {
                                                    std::string all;
                                                    // The counter is an int because an 8-bit one would
                                                    // wrap before reaching 256 and never end the loop.
                                                    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
                                                    return all;
                                                }()}),
                         test::CaseName());

// Under the line and its two-space indent, byte for byte what hexdump -C
// prints, and what hexdump -C -v prints with every line.
TEST_P(DgramHexdump, IsWhatHexdumpPrints) {
    const std::string& data = GetParam().data;
    for (const bool all_lines : {false, true}) {
        SCOPED_TRACE(all_lines ? "-v" : "folded");
        std::vector<std::string> hexdump = {"/usr/bin/hexdump", "-C"};
        if (all_lines) hexdump.emplace_back("-v");
        const test::Finished expected = test::run_program(hexdump, data);
        // Without a good run there is nothing to compare with, so the case stops here and shows
        // the program's errors.
        ASSERT_EQ(expected.exit_code, 0) << expected.output.err;
        std::string got = dgram::format_datagram({Format::hexdump, false, all_lines}, datagram(data, data.size()));
        // Drops the heading with sender and length, which hexdump does not print.
        got = got.substr(got.find('\n') + 1);
        std::string unindented;
        // Takes two blanks off each line and keeps its newline: for "  00000002\n" at 0 the
        // newline is at 10, so 9 characters are copied from 2. The next line starts one past the
        // newline, so the last line must end in one too.
        for (size_t at = 0; at < got.size(); at = got.find('\n', at) + 1)
            unindented += got.substr(at + 2, got.find('\n', at) - at - 1);
        EXPECT_EQ(unindented, expected.output.out);
    }
}

struct Hex : test::Case {
    std::string text;
    // An empty string is a valid result, which is why refusal needs a value of its own: the
    // "Empty" row expects no bytes, "OddDigits" expects nothing.
    std::optional<std::string> bytes;  // nothing: refused
};

class DgramUnhex : public ::testing::TestWithParam<Hex> {};

// Blanks may even part the two digits of a byte: "4 2" is 0x42. Digits count without them, so
// "abc" is refused for its third. In "Digits" the expected literal is split before the A, because
// \xffA would be read as one escape, and its length is given because it starts with a zero byte.
INSTANTIATE_TEST_SUITE_P(Cases, DgramUnhex,
                         ::testing::Values(Hex{{"Digits"},
                                               "00ff41",
                                               std::string("\0\xff"
                                                           "A",
                                                           3)},
                                           Hex{{"BlanksBetween"}, " 0a\t0B\r 4 2", std::string("\n\x0b\x42")},
                                           Hex{{"LineEnds"}, "01\r\n02\n", std::string("\x01\x02")},
                                           Hex{{"Empty"}, "", std::string()}, Hex{{"OddDigits"}, "abc", std::nullopt},
                                           Hex{{"NotHex"}, "zz", std::nullopt}, Hex{{"Prefix"}, "0x01", std::nullopt}),
                         test::CaseName());

TEST_P(DgramUnhex, DecodesHexAndRefusesTheRest) { EXPECT_EQ(dgram::unhex(GetParam().text), GetParam().bytes); }

// "text" only for well-formed UTF-8, and "base64" for every datagram, as
// RFC 4648 pads it.
struct Encoded : test::Case {
    std::string data;
    const char* text;  // the JSON field, or nothing when there is none
    const char* base64;
};

class DgramFormatEncoded : public ::testing::TestWithParam<Encoded> {};

// The rows without text are each ill-formed in another way: c0 af and e0 80 af spell "/" in more
// bytes than it needs, ed a0 80 is the surrogate U+D800, f4 90 80 80 would be U+110000, and e2 82
// lacks the last byte of a three-byte character. The base64 rows cover all three paddings: 5 bytes
// end in one =, 4 in two, 9 in none.
INSTANTIATE_TEST_SUITE_P(
    Cases, DgramFormatEncoded,
    ::testing::Values(Encoded{{"Ascii"}, "hello", R"("text":"hello")", "aGVsbG8="},
                      Encoded{{"Controls"}, std::string("a\0\n\"", 4), R"("text":"a\u0000\n\"")", "YQAKIg=="},
                      Encoded{{"TwoThreeAndFourBytes"},
                              "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80",
                              "\"text\":\"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80\"",
                              "w7zigqzwn5iA"},
                      Encoded{{"Latin1"}, "\xfc", nullptr, "/A=="}, Encoded{{"Overlong"}, "\xc0\xaf", nullptr, "wK8="},
                      Encoded{{"OverlongOfThree"}, "\xe0\x80\xaf", nullptr, "4ICv"},
                      Encoded{{"Surrogate"}, "\xed\xa0\x80", nullptr, "7aCA"},
                      Encoded{{"PastTheLastCodePoint"}, "\xf4\x90\x80\x80", nullptr, "9JCAgA=="},
                      Encoded{{"CutShort"}, "ok\xe2\x82", nullptr, "b2vigg=="},
                      Encoded{{"LoneContinuation"}, "\x80", nullptr, "gA=="}),
    test::CaseName());

TEST_P(DgramFormatEncoded, HasTextOnlyWhenUtf8AndBase64Always) {
    // The length is the data's own, so no "stored" field comes into the line.
    Datagram d = datagram(GetParam().data, GetParam().data.size());
    const std::string line = dgram::format_datagram({Format::json}, d);
    const size_t text = line.find(R"("text":)");
    // No text in the row means that the key itself must be missing, not merely empty.
    if (GetParam().text == nullptr)
        EXPECT_EQ(text, std::string::npos) << line;
    else
        EXPECT_NE(line.find(std::string(",") + GetParam().text + ","), std::string::npos) << line;
    // The closing brace and newline are part of the search, so "base64" must be the last field and
    // its value must end where the row's does.
    EXPECT_NE(line.find(std::string(R"("base64":")") + GetParam().base64 + "\"}\n"), std::string::npos) << line;
}

// A row gives the nouns and the whole figure, number included.
struct Counted : test::Case {
    unsigned long long n;
    const char* one;
    const char* many;  // nullptr: one and an s
    const char* figure;
};

class DgramCounted : public ::testing::TestWithParam<Counted> {};

// Only 1 takes the singular; 0 goes with the plural. The largest row is 2^64 - 1, which would come
// out as -1 if the count passed through a signed type.
INSTANTIATE_TEST_SUITE_P(
    Cases, DgramCounted,
    ::testing::Values(Counted{{"None"}, 0, "datagram", nullptr, "0 datagrams"},
                      Counted{{"One"}, 1, "datagram", nullptr, "1 datagram"},
                      Counted{{"Two"}, 2, "datagram", nullptr, "2 datagrams"},
                      Counted{{"OneReply"}, 1, "reply", "replies", "1 reply"},
                      Counted{{"NoReplies"}, 0, "reply", "replies", "0 replies"},
                      Counted{{"Largest"}, 18446744073709551615ULL, "byte", nullptr, "18446744073709551615 bytes"}),
    test::CaseName());

TEST_P(DgramCounted, TakesTheNounThatFitsTheCount) {
    const Counted& c = GetParam();
    // A row without a plural of its own passes an empty one and expects the singular with an s.
    EXPECT_EQ(dgram::counted(c.n, c.one, c.many == nullptr ? "" : c.many), c.figure);
}

}  // namespace
