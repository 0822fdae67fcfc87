// Help layout, completion list and the checks after a parse, in-process.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "cli/usage.hpp"
#include "log/logger.hpp"
#include "support/support.hpp"

namespace vantorel::cli {
namespace {

// CLI_FIXTURES must be a string literal supplied by the build. The file is compared as it stands,
// so a trailing line feed in it counts.
std::string Fixture(const std::string& name) {
  return testing::ReadFile(std::string(CLI_FIXTURES) + "/" + name);
}

TEST(Help, MatchesFixtures) {
  // Any change to an option, its description or the wrapping shows up in both files, so update
  // them together.
  EXPECT_EQ(HelpText("vantorel", 80), Fixture("help_80.txt"));
  EXPECT_EQ(HelpText("vantorel", 50), Fixture("help_50.txt"));
}

TEST(Help, FirstColumns) {
  std::vector<std::string> cols;
  // Walking the table in its own order also pins the order in which options are listed.
  for (const auto& o : Table()) {
    if (!o.hidden) cols.push_back(FirstColumn(o));
  }
  // Options without a short letter start with four blanks, the width of "-h, ", so the long names
  // line up.
  EXPECT_EQ(cols, (std::vector<std::string>{
                      "-h, --help",
                      "-s, --scrape_uri=SCRAPE_URI",
                      "    --insecure",
                      "    --socket.path=\"/var/lib/syslog-ng/syslog-ng.ctl\"",
                      "-c, --config=\"/etc/orvik-exporter/vantorel.yaml\"",
                      "    --rate_limit_interval=1s",
                      "    --rate_limit_size=100",
                      "    --use_ratelimit",
                      "    --web.config.file=\"\"",
                      "    --version",
                  }));
}

// The width is inclusive: "a bb" has four characters, so it stays whole at 4 and breaks into "a"
// and "bb" at 3.
TEST(Help, WrapsAtBlanks) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string text;
    // Signed, because the room left for text can drop below zero.
    int64_t width;
    Lines want;
  } cases[] = {
      {"a bb ccc", 80, {"a bb ccc"}},
      {"a bb ccc", 4, {"a bb", "ccc"}},
      {"a bb ccc", 3, {"a", "bb", "ccc"}},
      // A word longer than the width stands alone, unbroken.
      {"x /a/very/long/path y", 5, {"x", "/a/very/long/path", "y"}},
      // No room at all: one word per line, never an empty line.
      {"a b", 0, {"a", "b"}},
      {"a b", -20, {"a", "b"}},
      {"", 10, {""}},
      // Characters, not bytes, count.
      {"\xC2\xB5\xC2\xB5 \xC2\xB5\xC2\xB5", 5, {"\xC2\xB5\xC2\xB5 \xC2\xB5\xC2\xB5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(WrapText(c.text, c.width), c.want) << c.text;
}

// Once no room is left for the description, each of its words gets its own line, and narrower
// widths change nothing more.
TEST(Help, TinyOrNegativeWidthKeepsEveryWord) {
  const std::string help = HelpText("vantorel", 1);
  EXPECT_NE(help.find("\n                                context-sensitive\n"), std::string::npos)
      << help;
  EXPECT_NE(help.find("  -h, --help                    Show\n"), std::string::npos) << help;
  EXPECT_EQ(HelpText("vantorel", -5), help);
  // Subtracting anything from INT64_MIN overflows a signed 64-bit integer, so this is the extreme
  // the width arithmetic has to survive.
  EXPECT_EQ(HelpText("vantorel", INT64_MIN), help);
}

// The last word is the one being completed and the words before it are context. An empty list acts
// like a single empty word. In "-hc" the final letter takes a value, so the next word belongs to
// it. A lone "=" appears as a word because bash splits there.
TEST(Completions, OfferOptionsNotValues) {
  using Words = std::vector<std::string>;
  struct Case {
    Words words;
    // Compared as a list, so the offers must keep the order of the option table.
    Words want;
  } cases[] = {
      {{""},
       {"--help", "--scrape_uri", "--insecure", "--socket.path", "--config",
        "--rate_limit_interval", "--rate_limit_size", "--use_ratelimit", "--web.config.file",
        "--version"}},
      {{},
       {"--help", "--scrape_uri", "--insecure", "--socket.path", "--config",
        "--rate_limit_interval", "--rate_limit_size", "--use_ratelimit", "--web.config.file",
        "--version"}},
      {{"--rate"}, {"--rate_limit_interval", "--rate_limit_size"}},
      {{"--s"}, {"--scrape_uri", "--socket.path"}},
      {{"-c"}, {"-c"}},
      {{"--help-"}, {}},  // hidden options are not offered
      // Options already given are not offered again.
      {{"--insecure", "-c", "/x", "--"},
       {"--help", "--scrape_uri", "--socket.path", "--rate_limit_interval", "--rate_limit_size",
        "--use_ratelimit", "--web.config.file", "--version"}},
      {{"--no-insecure", "--ins"}, {}},
      // Values are left to the shell's own completion.
      {{"--config", ""}, {}},
      {{"--config", "/et"}, {}},
      {{"-c", ""}, {}},
      {{"-hc", ""}, {}},
      {{"--config", "=", "/et"}, {}},
      {{"--config", "="}, {}},
      {{"--config=/et"}, {}},
      // A plain word is not an argument of this program.
      {{"word"}, {}},
      {{"--insecure", ""},
       {"--help", "--scrape_uri", "--socket.path", "--config", "--rate_limit_interval",
        "--rate_limit_size", "--use_ratelimit", "--web.config.file", "--version"}},
  };
  for (const auto& c : cases) {
    // Calling back() on an empty vector is undefined, so the case without words gets an empty
    // label.
    EXPECT_EQ(Completions(c.words), c.want) << (c.words.empty() ? "" : c.words.back());
  }
}

class CaptureOutput : public log::Output {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    text += bytes;
    // Returning the full size reports the write as complete.
    return bytes.size();
  }
  std::string text;
};

// The logger is state shared by the whole process, so it is reset before and after each test.
// Otherwise one test's output could end up in the next one's capture.
class CheckValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::ResetForTesting();
    // Comes after the reset, which would otherwise undo it.
    log::SetOutputForTesting(capture);
  }
  void TearDown() override { log::ResetForTesting(); }
  // Shared with the logger. Each test gets a new fixture object, so the text starts out empty.
  std::shared_ptr<CaptureOutput> capture = std::make_shared<CaptureOutput>();
};

// CheckValues changes the options in place: a URI it cannot use is cleared and the run goes on,
// with two log lines to explain it.
TEST_F(CheckValuesTest, InvalidScrapeUriIsDropped) {
  Options o;
  o.scrapeUri = "ftp://host/metrics";
  CheckValues(o);
  EXPECT_EQ(o.scrapeUri, "");
  const std::string& log = capture->text;
  const auto first = log.find("Invalid scrape uri: unsupported scheme: ftp");
  const auto second = log.find("Use default scrape uri: ");
  // Both lines must be found before their positions are compared: npos is the largest size_t, so a
  // missing second line would still pass the order check.
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second) << log;
  EXPECT_EQ(log.find("Insecure"), std::string::npos) << log;
}

TEST_F(CheckValuesTest, ValidOrEmptyUriStaysQuiet) {
  // The empty string means no URI was given, which is no reason to log.
  for (const std::string uri : {"", "https://localhost:9577/metrics"}) {
    Options o;
    o.scrapeUri = uri;
    CheckValues(o);
    EXPECT_EQ(o.scrapeUri, uri);
  }
  EXPECT_EQ(capture->text, "");
}

TEST_F(CheckValuesTest, InsecureIsWarned) {
  Options o;
  o.insecure = true;
  CheckValues(o);
  EXPECT_NE(
      capture->text.find("Insecure mode enabled, this is not recommended for production use."),
      std::string::npos)
      << capture->text;
  // The check only warns; the flag keeps its value.
  EXPECT_TRUE(o.insecure);
}

}  // namespace
}  // namespace vantorel::cli
