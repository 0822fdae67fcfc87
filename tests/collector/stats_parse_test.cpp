#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "collector/stats.hpp"

namespace vantorel::collector {
namespace {

struct ParseCase {
  std::string name;
  std::string line;
  // Empty when the row parses.
  std::string error;
  Stat want = {};
};

class ParseStatLineTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseStatLineTest, Parses) {
  const ParseCase& c = GetParam();
  auto got = parseStatLine(c.line);
  if (!c.error.empty()) {
    ASSERT_FALSE(got.has_value()) << "parsed: " << got->value;
    EXPECT_EQ(got.error().message, c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->objectType, c.want.objectType);
  EXPECT_EQ(got->id, c.want.id);
  EXPECT_EQ(got->instance, c.want.instance);
  EXPECT_EQ(got->state, c.want.state);
  EXPECT_EQ(got->metric, c.want.metric);
  EXPECT_EQ(got->value, c.want.value);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseStatLineTest,
    ::testing::Values(
        ParseCase{"plain",
                  "src.file;s_in#0;/var/log/in;a;processed;42\n",
                  "",
                  {"src.file", "s_in#0", "/var/log/in", "a", "processed", 42}},
        ParseCase{"empty_instance",
                  "dst.file;d#0;;a;written;42\n",
                  "",
                  {"dst.file", "d#0", "", "a", "written", 42}},
        ParseCase{"crlf",
                  "dst.file;d#0;x;a;written;7\r\n",
                  "",
                  {"dst.file", "d#0", "x", "a", "written", 7}},
        ParseCase{"trailing_blanks",
                  "dst.file;d;x;a;written;7  \t\n",
                  "",
                  {"dst.file", "d", "x", "a", "written", 7}},
        // Fields are not trimmed one by one, only the whole line.
        ParseCase{"inner_blanks_kept",
                  "  src.x ; id ;i;a;processed;1\n",
                  "",
                  {"src.x ", " id ", "i", "a", "processed", 1}},
        ParseCase{"unicode_space_trimmed",
                  "src.x;i;j;a;processed;5\xC2\xA0\n",
                  "",
                  {"src.x", "i", "j", "a", "processed", 5}},
        ParseCase{"four_byte_name", "abcd;i;j;a;m;1\n", "", {"abcd", "i", "j", "a", "m", 1}},
        ParseCase{"signs_and_exponent",
                  "src.x;i;j;a;m;-1.5e3\n",
                  "",
                  {"src.x", "i", "j", "a", "m", -1500}},
        ParseCase{"plus_sign", "src.x;i;j;a;m;+8\n", "", {"src.x", "i", "j", "a", "m", 8}},
        ParseCase{"fraction", "src.x;i;j;a;m;0.25\n", "", {"src.x", "i", "j", "a", "m", 0.25}},
        ParseCase{"large_counter",
                  "src.x;i;j;a;m;18446744073709551615\n",
                  "",
                  {"src.x", "i", "j", "a", "m", 18446744073709551615.0}},
        ParseCase{
            "underflow_reads_zero", "src.x;i;j;a;m;1e-400\n", "", {"src.x", "i", "j", "a", "m", 0}},
        ParseCase{"empty_line", "\n", "insufficient parts: 1 < 6"},
        ParseCase{"blank_line", "   \r\n", "insufficient parts: 1 < 6"},
        ParseCase{"five_parts", "src.x;i;j;a;m\n", "insufficient parts: 5 < 6"},
        // The count is checked before the name, the name before the value.
        ParseCase{"count_before_name", "ab;x\n", "insufficient parts: 2 < 6"},
        ParseCase{"three_byte_name", "abc;i;j;a;m;1\n", "invalid name: abc"},
        ParseCase{"name_before_value", "abc;i;j;a;m;oops\n", "invalid name: abc"},
        ParseCase{"seventh_field", "src.x;i;j;a;m;1;extra\n",
                  "parsing \"1;extra\": invalid syntax"},
        ParseCase{"blank_before_number", "src.x;i;j;a;m; 1\n", "parsing \" 1\": invalid syntax"},
        ParseCase{"empty_value", "src.x;i;j;a;m;\n", "parsing \"\": invalid syntax"},
        ParseCase{"double_sign", "src.x;i;j;a;m;+-1\n", "parsing \"+-1\": invalid syntax"},
        ParseCase{"hex_is_not_decimal", "src.x;i;j;a;m;0x10\n", "parsing \"0x10\": invalid syntax"},
        ParseCase{"overflow", "src.x;i;j;a;m;1e400\n", "parsing \"1e400\": value out of range"},
        ParseCase{"comma_decimal", "src.x;i;j;a;m;1,5\n", "parsing \"1,5\": invalid syntax"}),
    [](const auto& p) { return p.param.name; });

TEST(ParseStatLine, SpecialValues) {
  auto inf = parseStatLine("src.x;i;j;a;m;-Inf\n");
  ASSERT_TRUE(inf.has_value());
  EXPECT_TRUE(std::isinf(inf->value) && inf->value < 0);
  auto nan = parseStatLine("src.x;i;j;a;m;NaN\n");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->value));
}

}  // namespace
}  // namespace vantorel::collector
