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
        ParseCase{"comma_decimal", "src.x;i;j;a;m;1,5\n", "parsing \"1,5\": invalid syntax"},
        // Rows as syslog-ng 3.38 and 4.11 write them for names holding ";"
        // or a double quote: the quoting goes, syslog-ng's own backslash
        // escapes of the name stay.
        ParseCase{"quoted_instance",
                  "dst.file;d_app#0;\"/var/log/app;old.log\";a;processed;7\n",
                  "",
                  {"dst.file", "d_app#0", "/var/log/app;old.log", "a", "processed", 7}},
        ParseCase{"quoted_id_and_instance",
                  "dst.file;\"d\\\"q#0\";\"/tmp/a;b.log\";a;written;2\n",
                  "",
                  {"dst.file", "d\"q#0", "/tmp/a;b.log", "a", "written", 2}},
        ParseCase{"escaped_quote_and_semicolon",
                  "dst.file;d_q#0;\"/tmp/q\\\"uo;te.log\";a;dropped;0\n",
                  "",
                  {"dst.file", "d_q#0", "/tmp/q\"uo;te.log", "a", "dropped", 0}},
        ParseCase{"backslash_pair_before_closing_quote",
                  "dst.file;d_e#0;\"/tmp/x;y\\\\\";a;written;1\n",
                  "",
                  {"dst.file", "d_e#0", "/tmp/x;y\\\\", "a", "written", 1}},
        ParseCase{"tab_escape_kept",
                  "dst.file;d_t#0;\"/tmp/t\\ta;b\";a;queued;0\n",
                  "",
                  {"dst.file", "d_t#0", "/tmp/t\\ta;b", "a", "queued", 0}},
        ParseCase{"unquoted_backslashes_kept",
                  "dst.file;d_bs#0;/tmp/back\\\\slash\\\\;a;written;2\n",
                  "",
                  {"dst.file", "d_bs#0", "/tmp/back\\\\slash\\\\", "a", "written", 2}},
        ParseCase{"quoted_program_at_level_3",
                  "src.program;;\"my;prog\";d;processed;1\n",
                  "",
                  {"src.program", "", "my;prog", "d", "processed", 1}},
        ParseCase{"quoted_last_field_of_id",
                  "dst.file;\"a;b\";x;a;written;3\r\n",
                  "",
                  {"dst.file", "a;b", "x", "a", "written", 3}},
        ParseCase{"empty_quoted", "src.x;\"\";j;a;m;1\n", "", {"src.x", "", "j", "a", "m", 1}},
        ParseCase{"quoted_value", "src.x;i;j;a;m;\"5\"\n", "", {"src.x", "i", "j", "a", "m", 5}},
        // A quote inside a field that does not begin with one is text.
        ParseCase{
            "inner_quote_is_text", "src.x;a\"b;j;a;m;1\n", "", {"src.x", "a\"b", "j", "a", "m", 1}},
        // Broken quoting: the row is split at every ";" as if unquoted.
        ParseCase{
            "no_closing_quote", "src.x;\"a;b;c;d;1\n", "", {"src.x", "\"a", "b", "c", "d", 1}},
        ParseCase{"escaped_quote_does_not_close",
                  "src.x;\"a\\\";j;a;m;1\n",
                  "",
                  {"src.x", "\"a\\\"", "j", "a", "m", 1}},
        ParseCase{"text_after_closing_quote",
                  "src.x;\"a\"b;j;a;m;1\n",
                  "",
                  {"src.x", "\"a\"b", "j", "a", "m", 1}},
        ParseCase{"lone_quote_last", "src.x;i;j;a;m;\"\n", "parsing \"\\\"\": invalid syntax"},
        ParseCase{"backslash_at_the_end", "src.x;\"i;j;a;m;1\\\n",
                  "parsing \"1\\\\\": invalid syntax"},
        // A quoted ";" does not count as a separator, nor does it make one.
        ParseCase{"quoted_semicolons_count_once", "src.x;\"i;j;a\";m;1\n",
                  "insufficient parts: 4 < 6"},
        ParseCase{"quoted_value_then_seventh_field", "src.x;i;j;a;m;\"5\";6\n",
                  "parsing \"\\\"5\\\";6\": invalid syntax"}),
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
