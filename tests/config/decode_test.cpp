// The decoding rules, one table per record: a YAML text, the record it
// leaves behind (starting from the defaults, or from an empty settings
// record) and the failure text.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/load.hpp"

namespace vantorel::config {
namespace {

// The table test compares records through this text instead of field by field, so a field left out
// here would go unchecked. The debug form of the text fields quotes and escapes them, so an empty
// value shows as "" and a line feed from a block scalar as \n in the failure output.
std::string Describe(const Config& c) {
  return fmt::format(
      "log{{level={:?} log_path={:?} max_size={:?} max_age={}}} address={:?} port={} "
      "metricsPath={:?} socket{{path={:?}}}",
      c.logging.level, c.logging.logPath, c.logging.maxSize, c.logging.maxAge, c.address, c.port,
      c.metricsPath, c.socket.path);
}

// Same job for the settings record. All three fields are printed, so two records with equal text
// hold equal values.
std::string Describe(const Settings& s) {
  return fmt::format("scrape_uri={:?} insecure={} socket.path={:?}", s.scrapeUri, s.insecure,
                     s.socketPath);
}

// One hour in nanoseconds, the unit of maxAge. The first factor is widened to int64_t because the
// product, 3,600,000,000,000, does not fit in 32 bits. The cases scale it by multiplying before
// dividing, so 1h30m is kHour * 3 / 2 = 5,400,000,000,000 with nothing lost.
constexpr int64_t kHour = int64_t{3600} * 1'000'000'000;

// The wanted record when no key took effect. The table test decodes into an equally fresh Config,
// so a rejected value must leave its field as it was here.
Config Defaults() { return Config{}; }

// Builds a wanted record from the defaults plus the given edits, so a case names just the fields
// its YAML should alter. The fields it doesn't name are compared too, and must still hold their
// defaults.
template <class F>
Config With(F change) {
  Config c;
  change(c);
  return c;
}

// What a null document should leave. It clears each field that Describe prints, so a default that
// survives the decoding shows up as a difference. Defaults() is the opposite outcome, wanted for a
// text without any document content.
Config Zero() {
  Config c;
  // The values go in declaration order: level, log path, size, age.
  c.logging = LoggerConfig{"", "", "", 0};
  c.address.clear();
  c.port = 0;
  c.metricsPath.clear();
  c.socket.path.clear();
  return c;
}

// One row of the table. The wanted record counts for failing rows as well, since a mismatch in one
// field must not stop the others from being applied.
struct ConfigCase {
  std::string name;
  std::string yaml;
  Config want;
  // Two kinds of non-empty value: the word "syntax" accepts any message that starts with "yaml:
  // line ", for rows where the parser's exact wording is not pinned; anything else must equal the
  // whole message.
  std::string error;  // empty: success
};

std::string Mismatches(std::initializer_list<std::string> lines) {
  std::string out = "yaml: unmarshal errors:";
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

// Each row is decoded on its own, so rows can be added or moved freely. In a row with a mismatch,
// the wanted record shows the rejected field still at its default beside the fields that were
// applied.
std::vector<ConfigCase> ConfigCases() {
  return {
      // Which keys apply.
      {"port and level only", "port: 9100\nlog:\n  level: info\n", With([](Config& c) {
         c.port = 9100;
         c.logging.level = "info";
       }),
       ""},
      {"every key",
       "address: 127.0.0.1\nport: 1\nmetricsPath: /m\nsocket:\n  path: /s\nlog:\n  level: warn\n"
       "  log_path: /l\n  max_size: 1KB\n  max_age: 1h\n",
       [] {
         // Built in a lambda called on the spot, setting every field that Describe prints, so a
         // key that is wrongly ignored can't hide behind its default.
         Config c;
         c.address = "127.0.0.1";
         c.port = 1;
         c.metricsPath = "/m";
         c.socket.path = "/s";
         c.logging = {"warn", "/l", "1KB", kHour};
         return c;
       }(),
       ""},
      {"keys match exactly", "Port: 1\nmetricspath: /x\nLOG: ~\nlog:\n  Level: info\n", Defaults(),
       ""},
      {"unknown keys are skipped", "scrape_uri: x\ninsecure: maybe\nsocket.path: /p\nextra: [1]\n",
       Defaults(), ""},
      {"quoted key", "\"port\": 5\n", With([](Config& c) { c.port = 5; }), ""},
      {"later duplicate wins", "port: 1\nport: 2\n", With([](Config& c) { c.port = 2; }), ""},
      {"sub-mapping keeps what it does not give",
       "log:\n  level: info\nlog:\n  max_size: 5MB\nsocket: {}\n", With([](Config& c) {
         // Both values must be there: the second log mapping adds max_size without resetting the
         // level given by the first. The empty socket mapping likewise leaves the default path
         // alone.
         c.logging.level = "info";
         c.logging.maxSize = "5MB";
       }),
       ""},
      {"only the first document", "port: 1\n---\nport: 2\n", With([](Config& c) { c.port = 1; }),
       ""},

      // Null forms.
      {"null forms zero fields", "port:\naddress: ~\nmetricsPath: null\nsocket:\n  path: NULL\n",
       With([](Config& c) {
         // Null is an explicit value, not a missing key: the field becomes zero or empty instead
         // of keeping its default. The four lines cover a blank value, ~, null and NULL.
         c.port = 0;
         c.address.clear();
         c.metricsPath.clear();
         c.socket.path.clear();
       }),
       ""},
      {"null log empties the sub-record", "log:\nport: 1\n", With([](Config& c) {
         // Unlike an empty mapping, which changes nothing, a null clears all four log fields,
         // including those whose keys never appear in the text.
         c.logging = LoggerConfig{"", "", "", 0};
         c.port = 1;
       }),
       ""},
      {"Null socket", "socket: Null\n", With([](Config& c) { c.socket.path.clear(); }), ""},
      {"null document zeroes the record", "~\n", Zero(), ""},
      {"bare document marker", "---\n", Zero(), ""},
      {"quoted null is text", "address: \"null\"\n", With([](Config& c) { c.address = "null"; }),
       ""},

      // Text fields take scalars as written.
      {"text takes any scalar",
       "address: 0x10\nmetricsPath: 1.50\nlog:\n  level: yes\n  log_path: ~/x\n  max_size: "
       "'10 MB'\n",
       With([](Config& c) {
         // None of these is converted on its way into a text field: 0x10 does not become 16, 1.50
         // keeps its last zero and yes is no boolean. A ~ means null only when it stands alone, so
         // ~/x is plain text.
         c.address = "0x10";
         c.metricsPath = "1.50";
         c.logging.level = "yes";
         c.logging.logPath = "~/x";
         c.logging.maxSize = "10 MB";
       }),
       ""},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBFport: 3\naddress: \"x\"\n", With([](Config& c) {
         // The three mark bytes must be dropped before the first key is read; left in place they
         // would be part of its name, and port would be skipped as an unknown key.
         c.port = 3;
         c.address = "x";
       }),
       ""},
      {"block scalar", "address: |\n  a\n  b\n", With([](Config& c) { c.address = "a\nb\n"; }), ""},
      {"custom tag on text", "address: !local x\n", With([](Config& c) { c.address = "x"; }), ""},
      {"collection into text", "address: [a]\nmetricsPath: {a: 1}\n", Defaults(),
       Mismatches({"line 1: cannot unmarshal !!seq into string",
                   "line 2: cannot unmarshal !!map into string"})},

      // The integer field.
      {"hex", "port: 0x1F\n", With([](Config& c) { c.port = 31; }), ""},
      {"octal 0o", "port: 0o17\n", With([](Config& c) { c.port = 15; }), ""},
      {"octal leading zero", "port: 017\n", With([](Config& c) { c.port = 15; }), ""},
      {"not octal reads as float", "port: 08\n", With([](Config& c) { c.port = 8; }), ""},
      {"binary", "port: 0b101\n", With([](Config& c) { c.port = 5; }), ""},
      {"negative binary", "port: -0b101\n", With([](Config& c) { c.port = -5; }), ""},
      {"plus sign", "port: +42\n", With([](Config& c) { c.port = 42; }), ""},
      {"minus sign", "port: -42\n", With([](Config& c) { c.port = -42; }), ""},
      {"underscores", "port: 9_1_00\n", With([](Config& c) { c.port = 9100; }), ""},
      {"fraction truncated", "port: 9100.9\n", With([](Config& c) { c.port = 9100; }), ""},
      {"negative fraction toward zero", "port: -1.9\n", With([](Config& c) { c.port = -1; }), ""},
      {"exponent", "port: 1e3\n", With([](Config& c) { c.port = 1000; }), ""},
      {"tiny exponent", "port: 1e-400\n", With([](Config& c) { c.port = 0; }), ""},
      {"largest", "port: 9223372036854775807\n", With([](Config& c) { c.port = INT64_MAX; }), ""},
      {"smallest", "port: -9223372036854775808\n", With([](Config& c) { c.port = INT64_MIN; }), ""},
      {"tagged float", "port: !!float 7\n", With([](Config& c) { c.port = 7; }), ""},
      {"word", "address: 10.0.0.1\nport: abc\n", With([](Config& c) { c.address = "10.0.0.1"; }),
       Mismatches({"line 2: cannot unmarshal !!str `abc` into int"})},
      {"quoted number", "port: \"9100\"\n", Defaults(),
       Mismatches({"line 1: cannot unmarshal !!str `9100` into int"})},
      {"single-quoted number", "port: '9100'\n", Defaults(),
       Mismatches({"line 1: cannot unmarshal !!str `9100` into int"})},
      {"str tag", "port: !!str 9100\n", Defaults(),
       Mismatches({"line 1: cannot unmarshal !!str `9100` into int"})},
      {"boolean", "port: on\n", Defaults(),
       Mismatches({"line 1: cannot unmarshal !!bool `on` into int"})},
      {"above the signed range", "port: 18446744073709551615\n", Defaults(),
       Mismatches({"line 1: cannot unmarshal !!int `1844674...` into int"})},
      {"float out of range", "port: -1e30\n", Defaults(),
       Mismatches({"line 1: cannot unmarshal !!float `-1e30` into int"})},
      {"infinity", "port: .inf\n", Defaults(),
       Mismatches({"line 1: cannot unmarshal !!float `.inf` into int"})},
      {"not a number", "port: .NaN\n", Defaults(),
       Mismatches({"line 1: cannot unmarshal !!float `.NaN` into int"})},
      {"too big for any integer", "port: 1e400\n", Defaults(),
       Mismatches({"line 1: cannot unmarshal !!str `1e400` into int"})},
      {"sequence", "port:\n  - 1\n", Defaults(),
       Mismatches({"line 2: cannot unmarshal !!seq into int"})},

      // The duration field.
      {"duration text", "log:\n  max_age: 1h\n", With([](Config& c) { c.logging.maxAge = kHour; }),
       ""},
      {"bare integer is nanoseconds", "log:\n  max_age: 3600\n",
       With([](Config& c) { c.logging.maxAge = 3600; }), ""},
      {"plain float truncated", "log:\n  max_age: 1.9\n",
       With([](Config& c) { c.logging.maxAge = 1; }), ""},
      {"compound", "log:\n  max_age: 1h30m\n",
       With([](Config& c) { c.logging.maxAge = kHour * 3 / 2; }), ""},
      {"fraction of a unit", "log:\n  max_age: 2.5h\n",
       With([](Config& c) { c.logging.maxAge = kHour * 5 / 2; }), ""},
      {"quoted duration", "log:\n  max_age: \"90s\"\n",
       With([](Config& c) { c.logging.maxAge = 90'000'000'000; }), ""},
      {"micro sign", "log:\n  max_age: 90\xC2\xB5s\n",
       With([](Config& c) { c.logging.maxAge = 90'000; }), ""},
      {"Greek mu", "log:\n  max_age: 90\xCE\xBCs\n",
       With([](Config& c) { c.logging.maxAge = 90'000; }), ""},
      {"quoted zero", "log:\n  max_age: '0'\n", With([](Config& c) { c.logging.maxAge = 0; }), ""},
      {"days are not a unit", "log:\n  level: info\n  max_age: 7d\n",
       With([](Config& c) { c.logging.level = "info"; }),
       Mismatches({"line 3: cannot unmarshal !!str `7d` into time.Duration"})},
      {"quoted number is no duration", "log:\n  max_age: \"3600\"\n", Defaults(),
       Mismatches({"line 2: cannot unmarshal !!str `3600` into time.Duration"})},
      {"boolean duration", "log:\n  max_age: yes\n", Defaults(),
       Mismatches({"line 2: cannot unmarshal !!bool `yes` into time.Duration"})},

      // Sub-records and the whole record.
      {"scalar for log", "log: abc\n", Defaults(),
       Mismatches({"line 1: cannot unmarshal !!str `abc` into logger.Config"})},
      {"sequence for socket", "socket: [a]\n", Defaults(),
       Mismatches({"line 1: cannot unmarshal !!seq into exporter.SocketConfig"})},
      {"scalar document", "hello\n", Defaults(),
       Mismatches({"line 1: cannot unmarshal !!str `hello` into exporter.Config"})},
      {"sequence document", "- port: 1\n", Defaults(),
       Mismatches({"line 1: cannot unmarshal !!seq into exporter.Config"})},
      {"collection key", "[a]: 1\nport: 2\n", With([](Config& c) { c.port = 2; }),
       Mismatches({"line 1: cannot unmarshal !!seq into string"})},

      // Collected mismatches, the others applied; the 11-byte cut.
      {"every mismatch listed",
       "port: \"1\"\naddress: a\nlog:\n  max_age: 12345678901d\n  level: x\nsocket: 1234567890\n",
       With([](Config& c) {
         // The level comes after the bad max_age in the same mapping, so decoding has to go on
         // within a record as well as past it. On the cut: 12345678901d has 12 bytes and is shown
         // as its first 7 plus three dots, while 1234567890 has 10 and stays whole.
         c.address = "a";
         c.logging.level = "x";
       }),
       Mismatches({"line 1: cannot unmarshal !!str `1` into int",
                   "line 4: cannot unmarshal !!str `1234567...` into time.Duration",
                   "line 6: cannot unmarshal !!int `1234567890` into exporter.SocketConfig"})},

      // Anchors and aliases.
      {"alias of a mapping",
       "base: &b\n  level: warn\n  max_size: 1MB\nlog: *b\nsocket: &s {path: /a}\n",
       With([](Config& c) {
         // The key base is unknown to the record and skipped, yet its anchor must still be usable
         // by log. An anchor on a value that is used, as on socket, changes nothing about how that
         // value is decoded.
         c.logging.level = "warn";
         c.logging.maxSize = "1MB";
         c.socket.path = "/a";
       }),
       ""},
      {"alias of a scalar", "x: &p 9100\nport: *p\naddress: *p\n", With([](Config& c) {
         // The receiving field decides how an aliased scalar is read: the same 9100 becomes a
         // number for port and text for address.
         c.port = 9100;
         c.address = "9100";
       }),
       ""},
      {"alias mismatch names the anchor's line", "x: &w abc\n\nport: *w\n", Defaults(),
       Mismatches({"line 1: cannot unmarshal !!str `abc` into int"})},
      {"anchor inside a skipped value", "extra:\n  - deep:\n      - &l {level: debug2}\nlog: *l\n",
       With([](Config& c) { c.logging.level = "debug2"; }), ""},
      {"alias key", "k: &k port\n*k : 7\n", With([](Config& c) { c.port = 7; }), ""},
      {"self-referencing anchor", "&r {log: *r, port: 3}\n", With([](Config& c) { c.port = 3; }),
       ""},

      // Nothing in the file: nothing applied, no failure.
      {"empty", "", Defaults(), ""},
      {"comments and blank lines", "# only a comment\n\n   \n# another\n", Defaults(), ""},

      // Syntax problems apply nothing, even keys before them.
      {"syntax error", "address: 1.2.3.4\nport: 1\n bad: [\n", Defaults(), "syntax"},
      {"unknown alias", "address: x\nport: *nope\n", Defaults(), "syntax"},
      {"unclosed double quote", "address: x\nport: \"9100\n", Defaults(),
       "yaml: line 2: found unexpected end of stream in a quoted scalar"},
      {"unclosed single quote after properties", "port: 1\naddress: &a !!str\n  'it''s\n",
       Defaults(), "yaml: line 2: found unexpected end of stream in a quoted scalar"},
      {"escaped quotes are not the end", "address: \"a\\\"b\"\nmetricsPath: 'it''s'\n",
       With([](Config& c) {
         // Each quoting style has its own escape, a backslash in double quotes and a doubled quote
         // in single ones. Neither may be taken for the closing quote, or these values would be
         // reported as unterminated.
         c.address = "a\"b";
         c.metricsPath = "it's";
       }),
       ""},
      {"invalid UTF-8", "address: x\nport: \xFF\n", Defaults(), "yaml: line 2: invalid UTF-8 text"},
      {"control character", "address: x\n\nport: 1\x04\n", Defaults(),
       "yaml: line 3: control characters are not allowed"},
      {"NUL byte", std::string("address: x\0\n", 12), Defaults(),
       "yaml: line 1: control characters are not allowed"},
  };
}

// Runs each row against a fresh record and checks both the record and the outcome.
TEST(DecodeConfig, Table) {
  for (const auto& tc : ConfigCases()) {
    SCOPED_TRACE(tc.name);
    Config got;
    auto r = DecodeConfig(tc.yaml, got);
    // Checked before the outcome and without stopping, so a failing row is also held to what it
    // did or did not apply.
    EXPECT_EQ(Describe(got), Describe(tc.want));
    if (tc.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else if (tc.error == "syntax") {
      // error() may be read only when there is no value, so this has to stop the test first. It
      // ends the whole loop, and later rows do not run.
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message.starts_with("yaml: line ")) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, tc.error);
    }
  }
}

// Pins one syntax message in full, where the table accepts any wording. The line reported is the
// third, with the stray indented key, not the second, where the value before it starts.
TEST(DecodeConfig, SyntaxErrorNamesTheLine) {
  Config got;
  auto r = DecodeConfig("address: x\nport: 1\n  bad: 2\n", got);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "yaml: line 3: illegal map value");
}

TEST(DecodeConfig, Utf16WithByteOrderMark) {
  // The leading U+FEFF is the byte-order mark. All the characters fit in one 16-bit unit, so the
  // loop below needs no surrogate pairs.
  const std::u16string text = u"\uFEFFport: 9100\naddress: h\u00E9\n";
  std::string le;
  // Writes each unit low byte first, whatever the byte order of the host. The mark becomes FF FE
  // and the letter p becomes 70 00.
  for (char16_t ch : text) {
    le += static_cast<char>(ch & 0xFF);
    le += static_cast<char>(ch >> 8);
  }
  Config got;
  ASSERT_TRUE(DecodeConfig(le, got).has_value());
  EXPECT_EQ(got.port, 9100);
  // The text reaches the record as UTF-8: the single unit 00E9 has become the two bytes C3 A9.
  EXPECT_EQ(got.address, "h\xC3\xA9");

  Config broken;
  auto r = DecodeConfig(le.substr(0, le.size() - 1), broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "yaml: line 2: invalid UTF-16 text");
}

// Like ConfigCase, but the failure text is shorter: either "EOF", which is the whole message, or a
// single mismatch entry without its heading, which the test adds.
struct SettingsCase {
  std::string name;
  std::string yaml;
  Settings want;
  std::string error;
};

std::vector<SettingsCase> SettingsCases() {
  std::vector<SettingsCase> cases = {
      {"all keys",
       "scrape_uri: http://x/metrics\ninsecure: true\nsocket.path: /run/s.ctl\n",
       {"http://x/metrics", true, "/run/s.ctl"},
       ""},
      {"nested socket path is not socket.path", "socket:\n  path: /a\n", {}, ""},
      {"configuration keys are skipped, mismatches too", "port: abc\nlog: 1\n", {}, ""},
      {"null insecure", "insecure: ~\n", {}, ""},
      {"quoted word", "insecure: \"yes\"\n", {}, "line 1: cannot unmarshal !!str `yes` into bool"},
      {"number", "insecure: 1\n", {}, "line 1: cannot unmarshal !!int `1` into bool"},
      {"other word",
       "scrape_uri: u\ninsecure: enable\n",
       {"u", false, ""},
       "line 2: cannot unmarshal !!str `enable` into bool"},
      {"text fields as written", "scrape_uri: 123\nsocket.path: yes\n", {"123", false, "yes"}, ""},
      {"null document", "null\n", {}, ""},
      {"mapping document of the wrong kind",
       "[1, 2]\n",
       {},
       "line 1: cannot unmarshal !!seq into config.Settings"},
      {"empty", "", {}, "EOF"},
      {"comments only", "# nothing\n", {}, "EOF"},
  };
  // The record starts out false, so one key is enough to show that the word was read as true.
  for (std::string word :
       {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    cases.push_back({"true " + word, "insecure: " + word + "\n", {"", true, ""}, ""});
  }
  for (std::string word :
       {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    // False is also the starting value, so a word that was merely ignored would look right.
    // Setting the key to true first means the word has to overwrite it for the case to pass.
    cases.push_back({"false " + word, "insecure: true\ninsecure: " + word + "\n", {}, ""});
  }
  return cases;
}

TEST(DecodeSettings, Table) {
  for (const auto& tc : SettingsCases()) {
    SCOPED_TRACE(tc.name);
    Settings got;
    auto r = DecodeSettings(tc.yaml, got);
    EXPECT_EQ(Describe(got), Describe(tc.want));
    if (tc.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      const std::string want =
          tc.error == "EOF" ? tc.error : "yaml: unmarshal errors:\n  " + tc.error;
      EXPECT_EQ(r.error().message, want);
    }
  }
}

// The table can't show this, since its records start empty and a null document that did nothing
// would pass there. Here all three fields are filled beforehand and must be cleared.
TEST(DecodeSettings, NullDocumentEmptiesFilledRecord) {
  Settings s{"u", true, "/p"};
  ASSERT_TRUE(DecodeSettings("~", s).has_value());
  EXPECT_EQ(Describe(s), Describe(Settings{}));
}

}  // namespace
}  // namespace vantorel::config
