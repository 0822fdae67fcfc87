#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "collector/stats.hpp"
#include "collector/stats_reference.hpp"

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

// Every row of up to 7 bytes over the bytes that steer the split (";", the
// double quote, the backslash) and one ordinary byte, bare and framed so
// that it makes the middle fields, the first two, the state and metric, or
// the metric and value of a row that otherwise parses. The ordinary byte is
// a digit so that a value can parse. The reader finds the fields the
// independent reference finds and reads the value when that field is a
// number; with fewer than six fields it fails with their count.
TEST(ParseStatLine, AgreesWithTheReferenceOnEveryShortRow) {
  constexpr std::string_view kBytes = ";\"\\1";
  struct Frame {
    std::string_view before, after;
  };
  constexpr Frame kFrames[] = {
      {"", ""}, {"abcd;", ";1"}, {"", ";j;a;m;1"}, {"abcd;i;j;", ";1"}, {"abcd;i;j;a;", ""}};
  std::string scratch;
  size_t parsed = 0;
  for (size_t len = 0; len <= 7; ++len) {
    std::vector<size_t> digits(len, 0);
    for (bool more = true; more;) {
      std::string body;
      for (const size_t d : digits) body += kBytes[d];
      for (const Frame& frame : kFrames) {
        const std::string line = std::string(frame.before) + body + std::string(frame.after) + "\n";
        const auto fields =
            reference::StatFields(std::string_view(line).substr(0, line.size() - 1));
        const auto owned = parseStatLine(line);
        const auto view = parseStatLineView(line, scratch);
        ASSERT_EQ(owned.has_value(), view.has_value()) << line;
        if (fields.size() < 6) {
          ASSERT_FALSE(owned) << line;
          ASSERT_EQ(owned.error().message,
                    "insufficient parts: " + std::to_string(fields.size()) + " < 6")
              << line;
          continue;
        }
        // Over these bytes a value is a number exactly when it is all digits.
        const bool number =
            !fields[5].empty() && fields[5].find_first_not_of('1') == std::string::npos;
        ASSERT_EQ(owned.has_value(), fields[0].size() >= 4 && number)
            << line << (owned ? "" : owned.error().message);
        if (!owned) continue;
        ++parsed;
        const std::vector<std::string> got = {owned->objectType, owned->id,     owned->instance,
                                              owned->state,      owned->metric, fields[5]};
        ASSERT_EQ(got, fields) << line;
        const std::vector<std::string_view> gotView = {
            view->objectType, view->id, view->instance, view->state, view->metric, fields[5]};
        ASSERT_EQ(gotView, std::vector<std::string_view>(fields.begin(), fields.end())) << line;
        ASSERT_EQ(owned->value, std::stod(fields[5])) << line;
        ASSERT_EQ(view->value, owned->value) << line;
      }
      size_t k = 0;
      while (k < len && ++digits[k] == kBytes.size()) digits[k++] = 0;
      more = k < len;
    }
  }
  EXPECT_GT(parsed, 1000u);  // the frames do make rows that parse
}

}  // namespace
}  // namespace vantorel::collector
