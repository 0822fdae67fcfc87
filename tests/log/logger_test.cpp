/*
 * Drives the process-wide logger through its public calls and checks what arrives at its output.
 * The fixture resets that shared state around each test and puts an in-memory output in place,
 * with the terminal shape switched off. InitDefaultLog and Init then change the line shape, level
 * and output, so their order within a test decides what the expected text looks like. The last
 * tests use real descriptors and rotating files to check echoing to stdout and the reports of
 * failed writes on stderr.
 */
#include "log/logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "log/format.hpp"
#include "log/rotator.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace vantorel::log {
namespace {

using vantorel::testing::CaptureFd;
using vantorel::testing::MemoryOutput;
using vantorel::testing::ReadFile;
using vantorel::testing::TempDir;

// Used as the tail of a path inside regular expressions, after a pattern that accepts any build
// prefix.
const char kLoggerSource[] = "src/log/logger.cpp";

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    // Fixes the answer, so the line shape does not depend on where the tests run.
    detail::SetTerminalForTesting(false);
    SetOutputForTesting(mem);
  }
  void TearDown() override {
    ResetForTesting();
    detail::SetTerminalForTesting(std::nullopt);
  }
  // GoogleTest builds a new fixture object for each test, so every test starts with an empty
  // output.
  std::shared_ptr<MemoryOutput> mem = std::make_shared<MemoryOutput>();
};

TEST_F(LoggerTest, LevelWords) {
  // Begins with a line feed because it first ends the line with the unknown word and then adds the
  // second warning whole.
  const std::string unknownTail = "\nlevel=warning msg=\"support level is [debug,info,warn]\"\n";
  const struct {
    std::string word;
    Level level;
    std::string lines;
  } cases[] = {
      {"info", Level::Info, ""},
      {"INFO", Level::Info, ""},
      {"Info", Level::Info, ""},
      {"warn", Level::Warning, ""},
      {"WaRn", Level::Warning, ""},
      {"debug", Level::Debug, ""},
      {"DEBUG", Level::Debug, ""},
      {"warning", Level::Warning,
       "level=warning msg=\"unknown log level: warning, use default level: warn\"" + unknownTail},
      {"ERROR", Level::Warning,
       "level=warning msg=\"unknown log level: error, use default level: warn\"" + unknownTail},
      {"trace", Level::Warning,
       "level=warning msg=\"unknown log level: trace, use default level: warn\"" + unknownTail},
      {"", Level::Warning,
       "level=warning msg=\"unknown log level: , use default level: warn\"" + unknownTail},
      {" info", Level::Warning,
       "level=warning msg=\"unknown log level:  info, use default level: warn\"" + unknownTail},
  };
  // Drops the time from the lines, so they can be compared as exact strings.
  InitDefaultLog();
  for (const auto& c : cases) {
    SCOPED_TRACE("word: [" + c.word + "]");
    // Starts from a level other than the expected one; otherwise an Init that left the level alone
    // would pass.
    SetLevel(c.level == Level::Debug ? Level::Error : Level::Debug);
    mem->text.clear();
    // A null output keeps the current one and its text shape, so warnings still land in mem. Words
    // are lowercased but not trimmed: "ERROR" is reported as "error", and " info" is unknown.
    Init(nullptr, c.word);
    EXPECT_EQ(GetLevel(), c.level);
    EXPECT_EQ(mem->text, c.lines);
  }
}

TEST_F(LoggerTest, StartsWithTimedLinesThenDefaultSetUpDropsTheTime) {
  SetLevel(Level::Debug);
  Debug("Current working directory: {}", "/srv/app");
  EXPECT_TRUE(std::regex_match(
      mem->text,
      std::regex("time=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\" "
                 "level=debug msg=\"Current working directory: /srv/app\"\n")))
      << mem->text;

  mem->text.clear();
  InitDefaultLog();
  // InitDefaultLog replaced the Debug level set above, so the "hidden" line must leave no trace in
  // the exact comparison below.
  EXPECT_EQ(GetLevel(), Level::Info);
  Debug("hidden");
  Info("{} version: {}\n", "vantorel", "1.0.0");
  Error({{"error", vantorel::Error{"x"}}}, "SetUp error: {}", "bad");
  EXPECT_EQ(mem->text,
            "level=info msg=\"vantorel version: 1.0.0\\n\"\n"
            "level=error msg=\"SetUp error: bad\" error=x\n");
}

TEST_F(LoggerTest, TerminalShapeIsColoured) {
  detail::SetTerminalForTesting(true);
  Warn("careful");
  // "careful" has 7 characters, so 37 spaces fill the 44 columns and one more separates. The
  // bracketed number varies with the run, so only its minimum of four digits is checked.
  EXPECT_TRUE(std::regex_match(mem->text,
                               std::regex("\x1b\\[33mWARN\x1b\\[0m\\[\\d{4,}\\] careful {37} \n")))
      << mem->text;
  mem->text.clear();
  InitDefaultLog();
  Info("hi");
  // InitDefaultLog also removes the bracketed number here; 2 characters and 42 spaces fill the
  // columns.
  EXPECT_EQ(mem->text, "\x1b[36mINFO\x1b[0m hi" + std::string(42, ' ') + " \n");
}

TEST_F(LoggerTest, FileSetUpReportsTheCaller) {
  InitDefaultLog();
  // The same object is passed again, but a non-null output switches from the text shape to the
  // file shape with its caller.
  Init(mem, "debug");
  Debug({{"method", std::string("GET")}, {"error", vantorel::Error{"e"}}}, "seen {}", 1);
  // Must stay directly below the Debug call, since it derives that call's line number by
  // subtracting one.
  const int line = __LINE__ - 1;
  const std::string want =
      std::string("  [") + __FILE__ + ":" + std::to_string(line) + "]: method=GET  seen 1\n";
  // Only the header is matched by pattern, with a tail that also accepts line feeds. The path is
  // looked up literally below, so special characters in it cannot disturb the match.
  EXPECT_TRUE(std::regex_match(mem->text,
                               std::regex("\\[DEBUG\\] \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:"
                                          "\\d\\d(\\.\\d{1,9})?(Z|[+-]\\d\\d:\\d\\d)  [\\s\\S]*")))
      << mem->text;
  EXPECT_NE(mem->text.find(want), std::string::npos) << mem->text;

  // The two warnings of an unknown word already go to the new output.
  auto file = std::make_shared<MemoryOutput>();
  // Init itself logs these warnings, so the caller shown is the logger's source and not this test.
  Init(file, "Verbose");
  EXPECT_EQ(GetLevel(), Level::Warning);
  EXPECT_TRUE(std::regex_match(
      file->text,
      std::regex("\\[WARNING\\] \\S+  \\[\\S*" + std::string(kLoggerSource) +
                 ":\\d+\\]:  unknown log level: verbose, use default level: warn\n"
                 "\\[WARNING\\] \\S+  \\[\\S*" +
                 kLoggerSource + ":\\d+\\]:  support level is \\[debug,info,warn\\]\n")))
      << file->text;
}

TEST_F(LoggerTest, LevelDecidesWhatReachesTheFile) {
  // Messages expected in order. "i" stands twice because Print logs at info; the unknown word acts
  // like warn but first adds its two warnings.
  const struct {
    const char* word;
    std::vector<std::string> seen;
  } cases[] = {
      {"debug", {"d", "i", "i", "w", "e"}},
      {"info", {"i", "i", "w", "e"}},
      {"warn", {"w", "e"}},
      {"bogus",
       {"unknown log level: bogus, use default level: warn", "support level is [debug,info,warn]",
        "w", "e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto file = std::make_shared<MemoryOutput>();
    Init(file, c.word);
    Debug("d");
    Info("i");
    Print("{}", "i");  // at info
    Warn("w");
    Error("e");
    std::vector<std::string> got;
    size_t pos = 0;
    while (pos < file->text.size()) {
      const size_t end = file->text.find('\n', pos);
      const std::string line = file->text.substr(pos, end - pos);
      // Cuts off the header, whose last four characters are the bracket, the colon and two spaces.
      got.push_back(line.substr(line.find("]:  ") + 4));
      pos = end + 1;
    }
    EXPECT_EQ(got, c.seen);
  }
}

TEST_F(LoggerTest, LogOutputPrintsWithoutLineEndAndLogsOnce) {
  Init(mem, "info");
  CaptureFd out(STDOUT_FILENO);
  LogOutput("Shutting down {}...", "server");
  // Restored before the checks, so that a failure message from the test goes to the real stdout.
  out.Restore();
  EXPECT_EQ(out.Text(), "Shutting down server...");
  // A known level word adds no warnings, so the single write is the message itself.
  EXPECT_EQ(mem->writes, 1);
  EXPECT_TRUE(std::regex_match(mem->text,
                               std::regex("\\[INFO\\] \\S+  \\[\\S*" + std::string(kLoggerSource) +
                                          ":\\d+\\]:  Shutting down server...\n")))
      << mem->text;
}

TEST_F(LoggerTest, FailedWriteIsReportedAndTheNextLineTriesAgain) {
  TempDir dir;
  const std::string logDir = dir.File("logs");
  Init(NewFileRotator(logDir + "/x.log", 1 << 20, int64_t{3600} * 1'000'000'000), "info");
  ASSERT_TRUE(vantorel::testing::Exists(logDir));
  // rmdir succeeds only on an empty folder, so this also shows that Init created the folder but no
  // log file yet.
  ASSERT_EQ(::rmdir(logDir.c_str()), 0);

  CaptureFd err(STDERR_FILENO);
  Info("lost");
  // With the folder back, the next line must open the file by itself, without another Init.
  ASSERT_EQ(::mkdir(logDir.c_str(), 0755), 0);
  Info("kept");
  err.Restore();
  // Exactly one report: "lost" failed, and "kept" added nothing to stderr.
  EXPECT_EQ(err.Text(),
            "Failed to write to log, open " + logDir + "/x.log: no such file or directory\n");
  const std::string file = ReadFile(logDir + "/x.log");
  EXPECT_EQ(file.find("lost"), std::string::npos);
  EXPECT_NE(file.find("]:  kept\n"), std::string::npos) << file;
}

TEST_F(LoggerTest, UnusableLogPathNeverStopsLogging) {
  // /dev/null is not a directory, so every path below it fails, whatever rights the process has.
  Init(NewFileRotator("/dev/null/sub/x.log", 1 << 20, int64_t{3600} * 1'000'000'000), "info");
  CaptureFd err(STDERR_FILENO);
  Error("one");
  Error("two");
  err.Restore();
  // Each failed line gives its own report; repeated errors are not merged.
  EXPECT_EQ(err.Text(),
            "Failed to write to log, stat /dev/null/sub/x.log: not a directory\n"
            "Failed to write to log, stat /dev/null/sub/x.log: not a directory\n");
}

}  // namespace
}  // namespace vantorel::log
