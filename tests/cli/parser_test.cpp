// The option parser in-process: values, failures and their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.hpp"
#include "cli/usage.hpp"
#include "support/support.hpp"

namespace vantorel::cli {
namespace {

using Args = std::vector<std::string>;

// Runs argument lists through the parser and compares the outcome with literal expected values.
// The program name and the width of 80 columns are fixed here, so error lines and help text come
// out the same wherever the tests run, and the help tests must build their expected text with the
// same two values. An outcome that does not end the program is read through its parsed values; one
// that does is read through its status and its two output texts. The argument lists leave out the
// program name, and the last test covers how that name is derived from a path.
Outcome P(const Args& args) { return ParseArgs(args, "vantorel", 80); }

// Supplies the fixed frame of a parse failure, so the tables hold just the part that varies. The
// program name in it has to match the one the helper above passes in.
std::string ErrorLine(const std::string& message) {
  return "vantorel: error: " + message + ", try --help\n";
}

TEST(ParseArgs, NoArgumentsGivesDefaults) {
  const Outcome o = P({});
  // An assertion rather than an expectation: after a failed parse the values below would say
  // nothing useful, so the test stops and shows the error text.
  ASSERT_FALSE(o.ends) << o.err;
  EXPECT_FALSE(o.values.help);
  EXPECT_EQ(o.values.scrapeUri, "");
  EXPECT_FALSE(o.values.insecure);
  EXPECT_EQ(o.values.socketPath, "/var/lib/syslog-ng/syslog-ng.ctl");
  EXPECT_EQ(o.values.config, "/etc/orvik-exporter/vantorel.yaml");
  // Intervals are held in nanoseconds, so this is one second.
  EXPECT_EQ(o.values.rateLimitInterval, 1'000'000'000);
  EXPECT_EQ(o.values.rateLimitSize, 100);
  EXPECT_FALSE(o.values.useRatelimit);
}

TEST(ParseArgs, TextValueForms) {
  // A short option takes its value from the rest of the same argument or from the next one; a long
  // option takes it after "=" or from the next one.
  for (const Args& args :
       {Args{"-c", "/x"}, Args{"-c/x"}, Args{"--config", "/x"}, Args{"--config=/x"}}) {
    const Outcome o = P(args);
    ASSERT_FALSE(o.ends) << args[0] << ": " << o.err;
    EXPECT_EQ(o.values.config, "/x") << args[0];
  }
  // A row states all three text values, not just the one it sets, so it also shows that the other
  // options keep their defaults.
  struct Case {
    Args args;
    std::string scrape, socket, config;
  } cases[] = {
      {{"-s", "http://h/m"},
       "http://h/m",
       "/var/lib/syslog-ng/syslog-ng.ctl",
       "/etc/orvik-exporter/vantorel.yaml"},
      {{"-shttp://h/m"},
       "http://h/m",
       "/var/lib/syslog-ng/syslog-ng.ctl",
       "/etc/orvik-exporter/vantorel.yaml"},
      // An empty value after "=" is a value.
      {{"--socket.path="}, "", "", "/etc/orvik-exporter/vantorel.yaml"},
      // "=" only splits a long option; a short one keeps it in its value.
      {{"-c=a=b"}, "", "/var/lib/syslog-ng/syslog-ng.ctl", "=a=b"},
      {{"--config=a=b", "--socket.path", "with space"}, "", "with space", "a=b"},
      // After "--" a value may still come from the next argument.
      {{"--config", "--", "-x"}, "", "/var/lib/syslog-ng/syslog-ng.ctl", "-x"},
      {{"--"}, "", "/var/lib/syslog-ng/syslog-ng.ctl", "/etc/orvik-exporter/vantorel.yaml"},
  };
  for (const auto& c : cases) {
    // "-c=a=b" yields "=a=b" because everything after the letter is the value, while
    // "--config=a=b" is split at the first "=" and yields "a=b". In the "--config", "--", "-x" row
    // the "--" is dropped and "-x", now a plain argument, becomes the value.
    const Outcome o = P(c.args);
    ASSERT_FALSE(o.ends) << c.args[0] << ": " << o.err;
    EXPECT_EQ(o.values.scrapeUri, c.scrape) << c.args[0];
    EXPECT_EQ(o.values.socketPath, c.socket) << c.args[0];
    EXPECT_EQ(o.values.config, c.config) << c.args[0];
  }
}

TEST(ParseArgs, WebConfigFileForms) {
  EXPECT_EQ(P({}).values.webConfigFile, "");
  for (const Args& args : {Args{"--web.config.file", "/w.yml"}, Args{"--web.config.file=/w.yml"}}) {
    const Outcome o = P(args);
    ASSERT_FALSE(o.ends) << args[0] << ": " << o.err;
    EXPECT_EQ(o.values.webConfigFile, "/w.yml") << args[0];
  }
  // Giving an empty value explicitly reads the same as leaving the option out.
  EXPECT_EQ(P({"--web.config.file="}).values.webConfigFile, "");
  // The "--no-" form belongs to switches; on an option that takes text it ends the parse.
  EXPECT_TRUE(P({"--no-web.config.file"}).ends);
}

// --version acts when matched, as the hidden options do: it wins over
// --help and over a failing conversion, but not over an earlier unknown flag.
TEST(ParseArgs, VersionActsWhenMatched) {
  // In the last list matching stops at "--version": the bad number before it is not yet converted
  // and the unknown flag after it is not reached.
  for (const Args& args : {Args{"--version"}, Args{"--help", "--version"},
                           Args{"--rate_limit_size=x", "--version", "--nope"}}) {
    const Outcome o = P(args);
    EXPECT_TRUE(o.ends);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    // Just the two ends of the line are compared, because the revision and build details between
    // them depend on the build.
    EXPECT_TRUE(o.out.starts_with("vantorel, version 1.0.0 (revision ")) << o.out;
    EXPECT_TRUE(o.out.ends_with(")\n")) << o.out;
  }
  // Arguments are matched from left to right, so the unknown flag fails before "--version" is
  // seen.
  EXPECT_EQ(P({"--nope", "--version"}).status, 1);
  // The negated form is accepted but does not act, and the parse carries on to an ordinary result.
  EXPECT_FALSE(P({"--no-version"}).ends);
}

TEST(ParseArgs, Switches) {
  // Both switches are off by default, so the "--no-" rows show that the negated form is accepted
  // and leaves the value false.
  struct Case {
    Args args;
    bool insecure, useRatelimit;
  } cases[] = {
      {{"--insecure"}, true, false},
      {{"--no-insecure"}, false, false},
      {{"--use_ratelimit", "--insecure"}, true, true},
      {{"--no-use_ratelimit"}, false, false},
  };
  for (const auto& c : cases) {
    const Outcome o = P(c.args);
    ASSERT_FALSE(o.ends) << c.args[0] << ": " << o.err;
    EXPECT_EQ(o.values.insecure, c.insecure) << c.args[0];
    EXPECT_EQ(o.values.useRatelimit, c.useRatelimit) << c.args[0];
  }
}

TEST(ParseArgs, NumbersAndDurations) {
  // Sizes are read as floating point and then cut toward zero: "7.9" gives 7, "-1.5" gives -1 and
  // "-0.5" gives 0. A value too small for a double, such as "1e-400", becomes 0 instead of
  // failing. The two large rows are the limits: 9223372036854774784 is 2^63 - 1024, the largest
  // double below 2^63, and -2^63 is exact as a double.
  struct Case {
    std::string size;
    int64_t want;
  } sizes[] = {
      {"1e2", 100},
      {"7.9", 7},
      {"12.9", 12},
      {"-1.5", -1},
      {"-0.5", 0},
      {"+42", 42},
      {".5e1", 5},
      {"5.", 5},
      {"1E3", 1000},
      {"1e-400", 0},
      {"0.0000000000000000000000000000001e10", 0},
      {"9223372036854774784", 9223372036854774784},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : sizes) {
    // The value is joined with "=" because a negative one in its own argument would be taken for a
    // short option.
    const Outcome o = P({"--rate_limit_size=" + c.size});
    ASSERT_FALSE(o.ends) << c.size << ": " << o.err;
    EXPECT_EQ(o.values.rateLimitSize, c.want) << c.size;
  }
  // Results are in nanoseconds, and parts add up: "1h30m" is 5,400 seconds, hence
  // 5,400,000,000,000. A bare "0" needs no unit, unlike other numbers. The bytes C2 B5 are the
  // UTF-8 micro sign, so that row is 1.5 microseconds, or 1,500.
  struct DCase {
    std::string text;
    int64_t want;
  } durations[] = {
      {"1h30m", 5'400'000'000'000}, {"0", 0},
      {"-1.5ms", -1'500'000},       {"+2s", 2'000'000'000},
      {"1.5\xC2\xB5s", 1'500},      {"10us", 10'000},
      {"250ms", 250'000'000},
  };
  for (const auto& c : durations) {
    const Outcome o = P({"--rate_limit_interval=" + c.text});
    ASSERT_FALSE(o.ends) << c.text << ": " << o.err;
    EXPECT_EQ(o.values.rateLimitInterval, c.want) << c.text;
  }
}

TEST(ParseArgs, Failures) {
  // The message is the part between the fixed prefix and suffix. Some rows fail on what is left
  // over: "-hx" matches h and then reports "-x", and "--use_ratelimit=true" sets a switch that
  // takes no value, so "true" is left as an unexpected plain argument. Among sizes, "NaN" and
  // "Inf" are recognised and rejected for range, while "+nan" is a syntax error.
  // 9223372036854775807 fails because the nearest double is 2^63, one past the largest int64_t.
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"--versions"}, "unknown long flag '--versions'"},
      {{"--nope=3"}, "unknown long flag '--nope'"},
      {{"--no-config"}, "unknown long flag '--no-config'"},
      {{"--no-"}, "unknown long flag '--no-'"},
      {{"--Config=/x"}, "unknown long flag '--Config'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-"}, "unknown short flag '-'"},
      {{"-\xC2\xB5"}, "unknown short flag '-\xC2\xB5'"},
      {{"-hx"}, "unknown short flag '-x'"},
      {{"--scrape_uri"}, "expected argument for flag '--scrape_uri'"},
      {{"--scrape_uri", "--insecure"}, "expected argument for flag '--scrape_uri'"},
      {{"-s"}, "expected argument for flag '-s'"},
      {{"-c", "-"}, "expected argument for flag '-c'"},
      {{"--config", "--"}, "expected argument for flag '--config'"},
      // A negative number in the next argument reads as a short option.
      {{"--rate_limit_size", "-5"}, "expected argument for flag '--rate_limit_size'"},
      {{"--insecure", "--insecure"}, "flag 'insecure' cannot be repeated"},
      {{"--insecure", "--no-insecure"}, "flag 'insecure' cannot be repeated"},
      {{"-c", "a", "--config=b"}, "flag 'config' cannot be repeated"},
      {{"-h", "--help"}, "flag 'help' cannot be repeated"},
      {{"foo"}, "unexpected foo"},
      {{""}, "unexpected "},
      {{"--", "--insecure"}, "unexpected --insecure"},
      {{"--use_ratelimit=true"}, "unexpected true"},
      {{"--insecure", "false"}, "unexpected false"},
      {{"@"}, "expected @ file to expand arguments from"},
      {{"@/nonexistent/args"},
       "failed to open arguments file \"/nonexistent/args\": open /nonexistent/args: no such file "
       "or directory"},
      {{"--rate_limit_interval=5"}, "time: missing unit in duration \"5\""},
      {{"--rate_limit_interval=5d"}, "time: unknown unit \"d\" in duration \"5d\""},
      {{"--rate_limit_interval=abc"}, "time: invalid duration \"abc\""},
      {{"--rate_limit_interval="}, "time: invalid duration \"\""},
      {{"--rate_limit_size=abc"}, "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {{"--rate_limit_size="}, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {{"--rate_limit_size=1_000"}, "strconv.ParseFloat: parsing \"1_000\": invalid syntax"},
      {{"--rate_limit_size=1e"}, "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {{"--rate_limit_size=."}, "strconv.ParseFloat: parsing \".\": invalid syntax"},
      {{"--rate_limit_size= 5"}, "strconv.ParseFloat: parsing \" 5\": invalid syntax"},
      {{"--rate_limit_size=0x10"}, "strconv.ParseFloat: parsing \"0x10\": invalid syntax"},
      {{"--rate_limit_size=+nan"}, "strconv.ParseFloat: parsing \"+nan\": invalid syntax"},
      {{"--rate_limit_size=a\tb"}, "strconv.ParseFloat: parsing \"a\\tb\": invalid syntax"},
      {{"--rate_limit_size=1e400"}, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {{"--rate_limit_size=-1e99999999999999999999"},
       "strconv.ParseFloat: parsing \"-1e99999999999999999999\": value out of range"},
      {{"--rate_limit_size=Inf"}, "strconv.ParseFloat: parsing \"Inf\": value out of range"},
      {{"--rate_limit_size=-infinity"},
       "strconv.ParseFloat: parsing \"-infinity\": value out of range"},
      {{"--rate_limit_size=NaN"}, "strconv.ParseFloat: parsing \"NaN\": value out of range"},
      // 2^63 itself no longer fits.
      {{"--rate_limit_size=9223372036854775807"},
       "strconv.ParseFloat: parsing \"9223372036854775807\": value out of range"},
      {{"--rate_limit_size=-9.3e18"},
       "strconv.ParseFloat: parsing \"-9.3e18\": value out of range"},
      // Matching failures come before conversion failures...
      {{"--rate_limit_size=abc", "foo"}, "unexpected foo"},
      // ...and before help.
      {{"--help", "foo"}, "unexpected foo"},
      // The first failing conversion in command-line order is reported.
      {{"--rate_limit_size=x", "--rate_limit_interval=y"},
       "strconv.ParseFloat: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    const Outcome o = P(c.args);
    EXPECT_TRUE(o.ends) << c.args[0];
    EXPECT_EQ(o.status, 1) << c.args[0];
    EXPECT_EQ(o.out, "") << c.args[0];
    // The whole text is compared, so a second error line or added help output would fail the test
    // too.
    EXPECT_EQ(o.err, ErrorLine(c.message)) << c.args[0];
  }
}

TEST(ParseArgs, HelpWinsOverConversionFailures) {
  const std::string help = HelpText("vantorel", 80);
  // In "-hc", "/x" the c at the end of the group takes "/x" as its value. Were it left over, it
  // would be an unexpected argument, and that failure would win over help.
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"--help", "--rate_limit_size=abc"},
                           Args{"--rate_limit_interval=5", "-h"}, Args{"-hc", "/x"}}) {
    const Outcome o = P(args);
    EXPECT_TRUE(o.ends) << args[0];
    EXPECT_EQ(o.status, 0) << args[0];
    // Help goes to the error text even though the status is 0; "--help-long" in the next test puts
    // the same text in the normal output.
    EXPECT_EQ(o.out, "") << args[0];
    EXPECT_EQ(o.err, help) << args[0];
  }
  const Outcome off = P({"--no-help"});
  EXPECT_FALSE(off.ends) << off.err;
}

TEST(ParseArgs, HiddenOptionsActWhenMatched) {
  const std::string help = HelpText("vantorel", 80);
  const std::string man = ManPage("vantorel");
  // The two "--completion-bash" rows treat what follows as words being typed, the last one being
  // the prefix to complete. "--con" finds "--config"; "--in" finds nothing, since "--insecure" is
  // already among the words and may not be repeated.
  struct Case {
    Args args;
    std::string out;
  } cases[] = {
      {{"--help-long"}, help},
      {{"--help", "--help-long"}, help},
      {{"--help-man"}, man},
      {{"--rate_limit_size=abc", "--help-man"}, man},
      {{"--help-man", "foo"}, man},
      {{"--help-man", "--bogus"}, man},
      {{"--completion-script-bash"}, BashCompletionScript("vantorel")},
      {{"--completion-script-zsh"}, ZshCompletionScript("vantorel")},
      {{"--completion-bash", "--con"}, "--config\n"},
      {{"--completion-bash", "--insecure", "--in"}, ""},
  };
  // Rows with a bad number before the option or a stray argument after it still succeed:
  // conversion has not started, and matching stops at the hidden option.
  for (const auto& c : cases) {
    const Outcome o = P(c.args);
    EXPECT_TRUE(o.ends) << c.args.back();
    EXPECT_EQ(o.status, 0) << c.args.back();
    EXPECT_EQ(o.err, "") << c.args.back();
    EXPECT_EQ(o.out, c.out) << c.args.back();
  }
  // An earlier matching failure wins over them; "--no-" switches them off.
  EXPECT_EQ(P({"foo", "--help-man"}).err, ErrorLine("unexpected foo"));
  EXPECT_EQ(P({"--bogus", "--help-long"}).err, ErrorLine("unknown long flag '--bogus'"));
  // The negated form is matched without printing anything, so the parse goes on to the end.
  EXPECT_FALSE(P({"--no-help-man"}).ends);
}

TEST(ParseArgs, ArgumentsFiles) {
  testing::TempDir dir;
  // One line is one argument, so option and value are joined here; the closing line end does not
  // add an empty argument.
  const std::string inner = dir.Write("inner", "-c/from/inner\n");
  const std::string outer =
      dir.Write("outer", "# a comment\n--insecure\n@" + inner + "\n--rate_limit_size\n7\n");
  // The comment line is skipped and the nested file is expanded in place, so this reads as
  // --insecure -c/from/inner --rate_limit_size 7 --use_ratelimit. The last one shows that parsing
  // goes on after the file.
  Outcome o = P({"@" + outer, "--use_ratelimit"});
  ASSERT_FALSE(o.ends) << o.err;
  EXPECT_TRUE(o.values.insecure);
  EXPECT_TRUE(o.values.useRatelimit);
  EXPECT_EQ(o.values.config, "/from/inner");
  EXPECT_EQ(o.values.rateLimitSize, 7);

  // A value may come from the file after its option, and CRLF line ends
  // do not end up in values.
  const std::string crlf = dir.Write("crlf", "/p\r\n--insecure\r\n");
  // "/p", the first line of the file, becomes the value of "--config", and the second line is then
  // matched as an option of its own.
  o = P({"--config", "@" + crlf});
  ASSERT_FALSE(o.ends) << o.err;
  EXPECT_EQ(o.values.config, "/p");
  EXPECT_TRUE(o.values.insecure);

  // Lines are not trimmed: an empty line is an empty plain argument, a
  // blank stays in the value.
  const std::string blank = dir.Write("blank", "--socket.path= /s \n\n");
  o = P({"@" + blank});
  // The first line is a valid option; the failure comes from the empty second line, which acts
  // like an empty argument on the command line.
  EXPECT_EQ(o.err, ErrorLine("unexpected "));
  // Without the empty line the same option parses, and both blanks around "/s" are kept.
  EXPECT_EQ(P({"@" + dir.Write("one", "--socket.path= /s ")}).values.socketPath, " /s ");

  // After "--" an "@" argument is plain.
  EXPECT_EQ(P({"--", "@" + inner}).err, ErrorLine("unexpected @" + inner));

  // A file that includes itself, directly or through another, fails
  // instead of expanding for ever.
  const std::string self = dir.Write("self", "--insecure\n@" + dir.File("self") + "\n");
  // The file names itself by its full path, which can be built before the file is written.
  EXPECT_EQ(P({"@" + self}).err, ErrorLine("failed to read arguments from \"" + self +
                                           "\": arguments file includes itself"));
  dir.Write("a", "@" + dir.File("b") + "\n");
  dir.Write("b", "@" + dir.File("a") + "\n");
  // Expansion goes from a to b and back to a, and the error names a, the file that would be
  // entered a second time.
  EXPECT_EQ(P({"@" + dir.File("a")}).err,
            ErrorLine("failed to read arguments from \"" + dir.File("a") +
                      "\": arguments file includes itself"));
  // The same file twice side by side is fine.
  const std::string flag = dir.Write("flag", "--use_ratelimit\n");
  // The complaint is about the switch, not the file: both expansions succeed and the second
  // delivers "--use_ratelimit" again. Only a file still being expanded counts as including itself.
  EXPECT_EQ(P({"@" + flag, "@" + flag}).err, ErrorLine("flag 'use_ratelimit' cannot be repeated"));

  // A directory can be opened but not read, so the message speaks of reading, unlike the one for a
  // path that does not exist.
  EXPECT_EQ(P({"@" + dir.path()}).err, ErrorLine("failed to read arguments from \"" + dir.path() +
                                                 "\": read " + dir.path() + ": is a directory"));
  // A source without line ends is refused rather than read without bound.
  EXPECT_EQ(P({"@/dev/zero"}).err,
            ErrorLine("failed to read arguments from \"/dev/zero\": line too long"));
  // The length limit also applies to an ordinary file whose line does end, and when the file is
  // asked for a value rather than an option.
  EXPECT_EQ(P({"--config", "@" + dir.Write("long", std::string(70'000, 'x') + "\n")}).err,
            ErrorLine("failed to read arguments from \"" + dir.File("long") + "\": line too long"));
  // A broken file where a value is due is reported as itself.
  EXPECT_EQ(P({"--config", "@"}).err, ErrorLine("expected @ file to expand arguments from"));
}

// A trailing slash is dropped before the last element is taken, so "dir/prog/" gives "prog", and
// an empty path gives "." instead of an empty name.
TEST(ProgramName, LastPathElement) {
  EXPECT_EQ(ProgramName("/usr/bin/vantorel"), "vantorel");
  EXPECT_EQ(ProgramName("./build/vantorel"), "vantorel");
  EXPECT_EQ(ProgramName("vantorel"), "vantorel");
  EXPECT_EQ(ProgramName("dir/prog/"), "prog");
  EXPECT_EQ(ProgramName(""), ".");
}

}  // namespace
}  // namespace vantorel::cli
