// The built binary: exit statuses, the error line, the help on standard
// error, and the hidden options' output used by real tools (man, bash, zsh).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/running_exporter.hpp"
#include "support/support.hpp"

namespace vantorel::testing {
namespace {

std::string Fixture(const std::string& name) {
  return ReadFile(std::string(CLI_FIXTURES) + "/" + name);
}

RunResult Vantorel(std::vector<std::string> args, std::vector<std::string> env = {"COLUMNS=80"}) {
  args.insert(args.begin(), BinaryPath());
  return testing::Run(args, env);
}

TEST(Binary, HelpOnStandardError) {
  for (const char* flag : {"-h", "--help"}) {
    const RunResult r = Vantorel({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, "") << flag;
    EXPECT_EQ(r.err, Fixture("help_80.txt")) << flag;
  }
  // The width follows COLUMNS; one that is not an integer is ignored (no
  // terminal here, so 80).
  EXPECT_EQ(Vantorel({"--help"}, {"COLUMNS=50"}).err, Fixture("help_50.txt"));
  EXPECT_EQ(Vantorel({"--help"}, {"COLUMNS=wide"}).err, Fixture("help_80.txt"));
  EXPECT_EQ(Vantorel({"--help", "--rate_limit_size=abc"}).status, 0);
}

// What packaging scripts run first: one line on standard output naming the
// version, the commit and its date, the same for every run of one build.
TEST(Binary, VersionOnStandardOutput) {
  const RunResult r = Vantorel({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(::testing::internal::RE::FullMatch(
      r.out,
      "vantorel, version 1\\.0\\.0 \\(revision [0-9a-fu][0-9a-fnkow]+, built "
      "[0-9TZ:-]+ with [a-z+]+ [0-9.]+\\)\n"))
      << r.out;
  EXPECT_EQ(Vantorel({"--version"}).out, r.out);
}

TEST(Binary, FailuresEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--versions"}, "vantorel: error: unknown long flag '--versions', try --help\n"},
      {{"positional"}, "vantorel: error: unexpected positional, try --help\n"},
      {{"--rate_limit_interval=10"},
       "vantorel: error: time: missing unit in duration \"10\", try --help\n"},
      {{"--rate_limit_size=ten"},
       "vantorel: error: strconv.ParseFloat: parsing \"ten\": invalid syntax, try --help\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = Vantorel(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

TEST(Binary, ProgramNameIsLastPathElement) {
  TempDir dir;
  const std::string link = dir.File("other-name");
  ASSERT_EQ(::symlink(BinaryPath().c_str(), link.c_str()), 0);
  RunResult r = testing::Run({link, "--bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "other-name: error: unknown long flag '--bogus', try --help\n");
  r = testing::Run({link, "-h"}, {"COLUMNS=80"});
  EXPECT_TRUE(r.err.starts_with("usage: other-name [<flags>]\n\nFlags:\n")) << r.err;
}

TEST(Binary, ScrapeUriAndInsecureWarningsAtStart) {
  // The warnings come at the parse, long before the listener is up.
  RunningExporter e(
      {.args = {"--scrape_uri=ftp://host/metrics", "--insecure"}, .wait = WaitFor::kLine});
  ASSERT_TRUE(e.ready());
  e.SignalAndWait(SIGKILL);
  const std::string& err = e.process().Stderr();
  const size_t a = err.find("Invalid scrape uri: unsupported scheme: ftp");
  const size_t b = err.find("Use default scrape uri: ");
  const size_t c = err.find("Insecure mode enabled, this is not recommended for production use.");
  ASSERT_NE(a, std::string::npos) << err;
  ASSERT_NE(b, std::string::npos) << err;
  ASSERT_NE(c, std::string::npos) << err;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST(Binary, HiddenOptionsWriteStandardOutput) {
  for (const char* flag :
       {"--help-long", "--help-man", "--completion-script-bash", "--completion-script-zsh"}) {
    const RunResult r = Vantorel({"--rate_limit_size=bad", flag, "trailing"});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.err, "") << flag;
    EXPECT_FALSE(r.out.empty()) << flag;
  }
  EXPECT_EQ(Vantorel({"--help-long"}).out, Fixture("help_80.txt"));
  EXPECT_EQ(Vantorel({"--completion-bash", "--rate"}).out,
            "--rate_limit_interval\n--rate_limit_size\n");
}

TEST(Binary, ManPageRenders) {
  TempDir dir;
  const std::string page = dir.Write("vantorel.1", Vantorel({"--help-man"}).out);
  const RunResult r = testing::Run({"sh", "-c", "man -l - < '" + page + "'"},
                                   {"MANWIDTH=200", "MANPAGER=cat", "PAGER=cat", "LC_ALL=C"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string& text = r.out;
  for (const char* want :
       {"NAME",
        "vantorel - Prometheus exporter for syslog-ng statistics",
        "SYNOPSIS",
        "vantorel [flags]",
        "OPTIONS",
        "-h, --help",
        "Show context-sensitive help (also try --help-long and --help-man).",
        "-s, --scrape_uri=SCRAPE_URI",
        "Scrape URI",
        "--insecure",
        "Ignore server certificate if using https, Default: false.",
        "--socket.path=\"/var/lib/syslog-ng/syslog-ng.ctl\"",
        "Path to syslog-ng control socket, Default: /var/lib/syslog-ng/syslog-ng.ctl",
        "-c, --config=\"/etc/orvik-exporter/vantorel.yaml\"",
        "Configuration file",
        "--rate_limit_interval=1s",
        "rate limit interval",
        "--rate_limit_size=100",
        "rate limit size",
        "--use_ratelimit",
        "use rate limit"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

// Runs the sourced bash script the way bash's programmable completion does
// and returns COMPREPLY, one entry per line.
std::string BashComplete(const TempDir& dir, const std::vector<std::string>& words) {
  std::string compWords = "'" + BinaryPath() + "'";
  for (const auto& w : words) compWords += " '" + w + "'";
  const std::string script = dir.File("complete.bash");
  const std::string body = "source '" + script +
                           "'\n"
                           "complete -p vantorel\n"
                           "COMP_WORDS=(" +
                           compWords +
                           ")\n"
                           "COMP_CWORD=" +
                           std::to_string(words.size()) +
                           "\n"
                           "_vantorel_bash_complete\n"
                           "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  const RunResult r = testing::Run({"bash", "--norc", "--noprofile", "-c", body});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(Binary, BashCompletionScriptCompletes) {
  TempDir dir;
  dir.Write("complete.bash", Vantorel({"--completion-script-bash"}).out);
  const std::string reg = "complete -o default -F _vantorel_bash_complete vantorel\n";
  EXPECT_EQ(BashComplete(dir, {"--con"}), reg + "--config\n");
  EXPECT_EQ(BashComplete(dir, {"--insecure", "--rate_limit_s"}), reg + "--rate_limit_size\n");
  EXPECT_EQ(BashComplete(dir, {"--s"}), reg + "--scrape_uri\n--socket.path\n");
  // A value: nothing from us, so bash's own file name completion applies.
  EXPECT_EQ(BashComplete(dir, {"--config", ""}), reg + "\n");
}

TEST(Binary, ZshCompletionScriptCompletes) {
  if (testing::Run({"sh", "-c", "command -v zsh"}).status != 0) GTEST_SKIP() << "no zsh";
  TempDir dir;
  const std::string script = dir.Write("complete.zsh", Vantorel({"--completion-script-zsh"}).out);
  // Drive a real interactive zsh through a pseudo-terminal: type a prefix,
  // press Tab, and read the screen until the completed word shows (or give
  // up after a few seconds).
  const std::string driver =
      "zmodload zsh/zpty\n"
      "zpty z zsh -f -i\n"
      "zpty -w z 'PS1=\"> \"; PATH=\"" +
      dir.path() +
      ":$PATH\"; autoload -Uz compinit; "
      "compinit -u -D; source \"" +
      script +
      "\"'\n"
      "zpty -w z 'print -r -- \"[${_comps[vantorel]}]\"'\n"
      "zpty -n -w z 'vantorel --rate_limit_i'$'\\t'\n"
      "screen=\n"
      "for i in {1..50}; do\n"
      "  while zpty -rt z chunk; do screen+=$chunk; done\n"
      "  [[ $screen == *rate_limit_interval* ]] && break\n"
      "  sleep 0.1\n"
      "done\n"
      "zpty -d z\n"
      "print -r -- \"$screen\"\n";
  ASSERT_EQ(::symlink(BinaryPath().c_str(), dir.File("vantorel").c_str()), 0);
  const RunResult r = testing::Run({"zsh", "-f", "-c", driver});
  EXPECT_NE(r.out.find("[_vantorel]"), std::string::npos) << r.out << r.err;
  // The typed "--rate_limit_i" was completed (zsh draws the "=" after it
  // in its own colours).
  EXPECT_NE(r.out.find("--rate_limit_interval"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace vantorel::testing
