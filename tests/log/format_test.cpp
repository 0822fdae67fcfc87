/*
 * Pins the exact bytes the formatting functions return: timestamps, field values, plain and
 * terminal text lines, and file lines. The line tests fill an Entry by hand and compare the whole
 * output string, so a changed space or escape fails. An Entry only points at its fields and
 * caller, so both are locals that outlive the call. Tests whose expected text holds a local time
 * create an InZone first, because the result depends on the process-wide TZ. Several tests reuse
 * one Entry, so a level, time or field set for one check still applies to the next.
 */
#include "log/format.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace vantorel::log::detail {
namespace {

using std::chrono::system_clock;

// 2024-05-01T02:00:00Z plus the given nanoseconds.
system_clock::time_point At(int64_t nanos) {
  // The sum is in nanoseconds, and the cast is required where the clock's tick is coarser, since
  // that conversion is not implicit. A negative argument gives an instant before the base.
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(1714528800) + std::chrono::nanoseconds(nanos)));
}

// Runs the test body in a fixed zone and restores the process's zone.
class InZone {
 public:
  // Changes process-wide state, so it must not overlap with other threads that read the
  // environment or local time.
  explicit InZone(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
    // comma makes both assignments depend on the one condition.
    if (const char* old = std::getenv("TZ")) old_ = old, hadOld_ = true;
    setenv("TZ", tz, 1);
    // The C library keeps the zone it parsed earlier; tzset makes it read TZ again.
    tzset();
  }
  ~InZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // An unset TZ selects the system's default zone, which an empty TZ does not, so the two
      // cases are restored differently.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  // Tells an unset TZ from one set to an empty string; old_ is empty in both cases.
  bool hadOld_ = false;
};

// POSIX zone strings count hours west of UTC, so CST-8 lies eight hours east and 02:00Z reads
// 10:00+08:00, while NST+3:30 lies west and falls back to 22:30 on the day before. Trailing zeros
// of a fraction are dropped, and a zero fraction loses its point as well.
TEST(Rfc3339, ZonesAndFractions) {
  struct Case {
    const char* tz;
    // Offset from the base instant of At, not from 1970. The last case goes back 1714528800
    // seconds and one nanosecond, landing just before the epoch: the second must round down to
    // 23:59:59 with fraction 999999999, not toward zero.
    int64_t nanos;
    bool fraction;
    const char* want;
  } cases[] = {
      {"CST-8", 123456789, true, "2024-05-01T10:00:00.123456789+08:00"},
      {"CST-8", 500000000, true, "2024-05-01T10:00:00.5+08:00"},
      {"CST-8", 120000, true, "2024-05-01T10:00:00.00012+08:00"},
      {"CST-8", 0, true, "2024-05-01T10:00:00+08:00"},
      {"CST-8", 999999999, false, "2024-05-01T10:00:00+08:00"},  // whole seconds cut, not rounded
      {"UTC0", 1, true, "2024-05-01T02:00:00.000000001Z"},
      {"UTC0", 0, false, "2024-05-01T02:00:00Z"},
      {"NST+3:30", 0, false, "2024-04-30T22:30:00-03:30"},
      {"UTC0", -1714528800LL * 1'000'000'000 - 1, true, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.want);
    // Built inside the loop, so each case's zone is undone before the next one is set.
    InZone zone(c.tz);
    EXPECT_EQ(Rfc3339(At(c.nanos), c.fraction), c.want);
  }
}

// Values come back raw: "a b" has no quotes here, though the same value is quoted in a text line.
// Times use a space and the zone's abbreviation instead of the RFC 3339 form, and an error gives
// just its message.
TEST(ValueText, Kinds) {
  InZone zone("CST-8");
  EXPECT_EQ(ValueText(FieldValue{std::string("a b")}), "a b");
  EXPECT_EQ(ValueText(FieldValue{true}), "true");
  EXPECT_EQ(ValueText(FieldValue{false}), "false");
  EXPECT_EQ(ValueText(FieldValue{int64_t{-42}}), "-42");
  EXPECT_EQ(ValueText(FieldValue{At(500000000)}), "2024-05-01 10:00:00.5 +0800 CST");
  EXPECT_EQ(ValueText(FieldValue{vantorel::Error{"boom"}}), "boom");
}

// Value quoting of the text lines, seen through a field of a plain line.
TEST(TextLine, ValueQuoting) {
  const std::pair<std::string, std::string> cases[] = {
      {"abcXYZ019-._/@^+", "abcXYZ019-._/@^+"},
      {"", ""},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"a:b", R"("a:b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\n", R"("line\n")"},
      {"\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"h\u00e9llo \u65e5\u672c", "\"h\u00e9llo \u65e5\u672c\""},
      {"nb\u00a0sp", R"("nb\u00a0sp")"},
      {"zw\u200b", R"("zw\u200b")"},
      {"tag\U000e0041", R"("tag\U000e0041")"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(want);
    const Fields fields{{"k", value}};
    Entry e;
    // With no message set, the msg pair is left out, so the line is just the default level and
    // this one field.
    e.fields = &fields;
    EXPECT_EQ(FormatTextLine(e, false, false, 0), "level=info k=" + want + "\n");
  }
}

TEST(TextLine, PlainShapes) {
  InZone zone("CST-8");
  Entry e;
  // The 0.7 seconds must vanish from the time pair: text lines show whole seconds, cut and not
  // rounded.
  e.time = At(700000000);
  e.message = "Attempting to load config from: /etc/orvik-exporter/vantorel.yaml";
  EXPECT_EQ(FormatTextLine(e, true, false, 0),
            "time=\"2024-05-01T10:00:00+08:00\" level=info "
            "msg=\"Attempting to load config from: /etc/orvik-exporter/vantorel.yaml\"\n");
  EXPECT_EQ(
      FormatTextLine(e, false, false, 0),
      "level=info msg=\"Attempting to load config from: /etc/orvik-exporter/vantorel.yaml\"\n");

  // The plain shape keeps a trailing line feed as an escape inside the quotes, unlike the terminal
  // shape, which drops one.
  e.message = "vantorel version: 1.0.0\n";
  EXPECT_EQ(FormatTextLine(e, false, false, 0), "level=info msg=\"vantorel version: 1.0.0\\n\"\n");

  // Bare message, fields sorted by key, errors kept, a repeated key keeps its last value.
  const Fields fields{{"path", std::string("/healthz")},
                      {"error", vantorel::Error{"broken pipe"}},
                      {"method", std::string("GET")},
                      {"n", int64_t{1}},
                      {"n", int64_t{2}}};
  e.level = Level::Warning;
  e.message = "done";
  e.fields = &fields;
  EXPECT_EQ(FormatTextLine(e, false, false, 0),
            "level=warning msg=done error=\"broken pipe\" method=GET n=2 path=/healthz\n");

  // An empty message leaves the msg pair out.
  e.level = Level::Error;
  e.message = "";
  EXPECT_EQ(FormatTextLine(e, false, false, 0),
            "level=error error=\"broken pipe\" method=GET n=2 path=/healthz\n");
  e.level = Level::Debug;
  // Null fields are valid and mean none, so only the level remains.
  e.fields = nullptr;
  EXPECT_EQ(FormatTextLine(e, false, false, 0), "level=debug\n");
}

// The message is padded to 44 characters and followed by one space. "hello" has 5, so 39 of
// padding and that space make the 40 in pad40.
TEST(TextLine, TerminalShapes) {
  const std::string pad40(40, ' ');
  Entry e;
  e.message = "hello\n";  // one trailing line feed is dropped
  EXPECT_EQ(FormatTextLine(e, true, true, 12), "\x1b[36mINFO\x1b[0m[0012] hello" + pad40 + "\n");
  // The last argument is zero-padded to four digits but never cut, so 12 gives [0012] and 123456
  // stays whole. It shows up only when the time flag is set.
  EXPECT_EQ(FormatTextLine(e, true, true, 123456),
            "\x1b[36mINFO\x1b[0m[123456] hello" + pad40 + "\n");
  EXPECT_EQ(FormatTextLine(e, false, true, 12), "\x1b[36mINFO\x1b[0m hello" + pad40 + "\n");

  // Width counts characters, not bytes; a longer message is not cut.
  e.level = Level::Warning;
  // Five characters in six bytes, so the padding must equal that of "hello"; counting bytes would
  // leave it one space short.
  e.message = "h\u00e9llo";
  EXPECT_EQ(FormatTextLine(e, false, true, 0), "\x1b[33mWARN\x1b[0m h\u00e9llo" + pad40 + "\n");
  const std::string longMsg(50, 'x');
  e.message = longMsg;
  EXPECT_EQ(FormatTextLine(e, false, true, 0), "\x1b[33mWARN\x1b[0m " + longMsg + " \n");

  const Fields fields{{"path", std::string("/a b")}, {"method", std::string("GET")}};
  e.level = Level::Error;
  // Only one of the two line feeds is dropped. The other counts as a character, so "two" plus it
  // is 4 wide and 40 spaces of padding plus the separator give 41.
  e.message = "two\n\n";
  e.fields = &fields;
  // Field keys take the colour of the level, and each field brings its own leading space after the
  // separator.
  EXPECT_EQ(FormatTextLine(e, false, true, 0), "\x1b[31mERRO\x1b[0m two\n" + std::string(41, ' ') +
                                                   " \x1b[31mmethod\x1b[0m=GET"
                                                   " \x1b[31mpath\x1b[0m=\"/a b\"\n");
  e.level = Level::Debug;
  e.fields = nullptr;
  e.message = "";
  EXPECT_EQ(FormatTextLine(e, false, true, 0),
            "\x1b[37mDEBU\x1b[0m " + std::string(44, ' ') + " \n");
}

TEST(FileLine, Template) {
  InZone zone("CST-8");
  // Taken once and used for both the entry and the expected text, so the test does not depend on
  // its position in the source.
  const std::source_location here = std::source_location::current();
  const std::string where =
      std::string("[") + here.file_name() + ":" + std::to_string(here.line()) + "]";
  Entry e;
  e.time = At(123456789);
  e.message = "Exit exporter server completed";
  e.caller = &here;
  // File lines keep the fraction of the second, which text lines drop.
  EXPECT_EQ(FormatFileLine(e), "[INFO] 2024-05-01T10:00:00.123456789+08:00  " + where +
                                   ":  Exit exporter server completed\n");

  // Without caller reporting the bracket goes; the message keeps its own line feeds.
  e.caller = nullptr;
  e.level = Level::Error;
  e.time = At(500000000);
  // The formatter adds its own line feed after the one in the message, hence two at the end.
  e.message = "ListenAndServe Error: listen tcp: bind: address already in use\n";
  EXPECT_EQ(FormatFileLine(e),
            "[ERROR] 2024-05-01T10:00:00.5+08:00  :  "
            "ListenAndServe Error: listen tcp: bind: address already in use\n\n");

  // Text, bool, integer and time fields are written; errors are left out.
  const Fields fields{{"path", std::string("/healthz")},
                      {"error", vantorel::Error{"broken pipe"}},
                      {"method", std::string("GET")},
                      {"gz", true},
                      {"n", int64_t{-3}},
                      {"at", At(0)}};
  e.caller = &here;
  e.time = At(0);
  e.message = "Failed to encode healthz response";
  e.fields = &fields;
  // Fields follow the colon in key order, separated by single spaces, with two spaces before the
  // message. The time value holds spaces and still stands without quotes.
  EXPECT_EQ(FormatFileLine(e), "[ERROR] 2024-05-01T10:00:00+08:00  " + where +
                                   ": at=2024-05-01 10:00:00 +0800 CST gz=true method=GET n=-3 "
                                   "path=/healthz  Failed to encode healthz response\n");

  // Placeholders inside the message are text, not template.
  e.fields = nullptr;
  e.level = Level::Warning;
  e.message = "%levelname% %time% %extends% %filename%:%lineno% %message%";
  EXPECT_EQ(FormatFileLine(e), "[WARNING] 2024-05-01T10:00:00+08:00  " + where +
                                   ":  %levelname% %time% %extends% %filename%:%lineno% "
                                   "%message%\n");
  e.level = Level::Debug;
  e.message = "";
  EXPECT_EQ(FormatFileLine(e), "[DEBUG] 2024-05-01T10:00:00+08:00  " + where + ":  \n");
}

// A value with control characters is written quoted and escaped, so an entry stays on one line.
// The last case puts a placeholder in method, which sorts before path, to show that text already
// filled in is not expanded again.
TEST(FileLine, FieldValuesFromRequestsCannotForgeTheLine) {
  // Request paths and methods reach the fields as the client sent them.
  InZone zone("UTC0");
  struct Case {
    const char* name;
    Fields fields;
    std::string want;  // the line from the fields on
  } const cases[] = {
      {"line feed in a value",
       {{"path", std::string("/a\n[ERROR] forged")}},
       R"(path="/a\n[ERROR] forged"  msg)"
       "\n"},
      {"carriage return and escape",
       {{"method", std::string("GET\r\x1b[2K")}},
       R"(method="GET\r\x1b[2K"  msg)"
       "\n"},
      {"placeholder in an earlier value",
       {{"method", std::string("%extends%")}, {"path", std::string("/x")}},
       "method=%extends% path=/x  msg\n"},
  };
  for (const auto& c : cases) {
    Entry e;
    e.level = Level::Error;
    e.time = At(0);
    e.message = "msg";
    e.fields = &c.fields;
    // The caller is left null, so the header ends in a bare colon without the bracket.
    EXPECT_EQ(FormatFileLine(e), "[ERROR] 2024-05-01T02:00:00Z  : " + c.want) << c.name;
  }
}

}  // namespace
}  // namespace vantorel::log::detail
