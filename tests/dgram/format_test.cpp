// dgram's formats, in process: the exact text a person reads for a datagram.
#include <string>

#include "dgram/core/format.h"
#include "support/cases.h"

namespace {

using dgram::Datagram;
using dgram::Format;

// 0x7f, NUL and 0xff need escapes; a blank does not.
const std::string kTricky("a b\t\n\\\x00\x7f\xff", 9);

Datagram datagram(const std::string& data, size_t length) {
    Datagram d;
    d.from = "127.0.0.1:9000";
    d.length = length;
    d.data = data;
    d.time = {1000000000, 123456789};
    return d;
}

struct Shown : test::Case {
    Format format;
    bool with_time;
    std::string data;
    size_t length;  // the datagram's real length: more than data when it was cut
    std::string expected;
};

class DgramFormat : public ::testing::TestWithParam<Shown> {};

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
        Shown{{"Json"},
              Format::json,
              true,
              "hi",
              2,
              R"({"time":"2001-09-09T01:46:40.123456Z","from":"127.0.0.1:9000","length":2,"hex":"6869"})"
              "\n"},
        Shown{{"JsonCut"},
              Format::json,
              false,
              std::string(1, '\0'),
              4,
              R"({"from":"127.0.0.1:9000","length":4,"stored":1,"hex":"00"})"
              "\n"}),
    test::CaseName());

TEST_P(DgramFormat, PrintsTheSenderTheLengthAndTheBytesExactly) {
    const Shown& c = GetParam();
    EXPECT_EQ(dgram::format_datagram(c.format, datagram(c.data, c.length), c.with_time), c.expected);
}

TEST(DgramFormatJson, SenderThatIsNotUtf8IsReplacedNotThrownOn) {
    Datagram d = datagram("", 0);
    d.from = "/tmp/\xff\xfe";
    EXPECT_EQ(dgram::format_datagram(Format::json, d, false),
              "{\"from\":\"/tmp/\xef\xbf\xbd\xef\xbf\xbd\",\"length\":0,\"hex\":\"\"}\n");
}

struct Hex : test::Case {
    std::string text;
    std::optional<std::string> bytes;  // nothing: refused
};

class DgramUnhex : public ::testing::TestWithParam<Hex> {};

INSTANTIATE_TEST_SUITE_P(Cases, DgramUnhex,
                         ::testing::Values(Hex{{"Digits"},
                                               "00ff41",
                                               std::string("\0\xff"
                                                           "A",
                                                           3)},
                                           Hex{{"BlanksBetween"}, " 0a\t0B\r 4 2", std::string("\n\x0b\x42")},
                                           Hex{{"Empty"}, "", std::string()}, Hex{{"OddDigits"}, "abc", std::nullopt},
                                           Hex{{"NotHex"}, "zz", std::nullopt}, Hex{{"Prefix"}, "0x01", std::nullopt}),
                         test::CaseName());

TEST_P(DgramUnhex, DecodesHexAndRefusesTheRest) { EXPECT_EQ(dgram::unhex(GetParam().text), GetParam().bytes); }

}  // namespace
