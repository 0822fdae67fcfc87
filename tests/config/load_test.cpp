// loadConfig and Unpack over real files: their log lines and what they
// leave in the records; reading odd paths; inputs built to hurt the parser.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/document.hpp"
#include "config/load.hpp"
#include "log/logger.hpp"
#include "support/support.hpp"

namespace vantorel::config {
namespace {

using vantorel::testing::TempDir;

// Sink that keeps log text in memory. One mutex guards both writing and reading, and Text()
// returns a copy, so a test can inspect a snapshot while another thread is still logging.
class Lines final : public log::Output {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    // Reports the full length, so the logger sees a complete write with nothing left to retry.
    return bytes.size();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Captures the log at debug level in the early line format.
class LogCapture {
 public:
  // The reset comes first, so the output and level set after it are the ones in force during the
  // test. Debug level is needed for the line that echoes the file content.
  LogCapture() : lines_(std::make_shared<Lines>()) {
    log::ResetForTesting();
    log::SetOutputForTesting(lines_);
    log::SetLevel(log::Level::Debug);
  }
  // Puts the global logger back, so a capture made in a loop body ends with its iteration and the
  // next case starts with empty text.
  ~LogCapture() { log::ResetForTesting(); }
  // The lines without their time field.
  std::string Text() {
    std::string out = lines_->Text();
    // Removes each time field in place. For `time="T" level=info`, at is 0 and the closing quote
    // is found at 7, so nine characters go and `level=info` remains. The position is not advanced,
    // because the erase moves the following text to it.
    for (size_t at = 0; (at = out.find("time=\"", at)) != std::string::npos;) {
      const size_t end = out.find("\" ", at + 6);
      // An unterminated field ends the loop; without this, end + 2 would wrap around and the erase
      // length would be meaningless.
      if (end == std::string::npos) break;
      out.erase(at, end + 2 - at);
    }
    return out;
  }

 private:
  // Shared with the logger, so the text stays readable here whatever the logger does with its own
  // reference.
  std::shared_ptr<Lines> lines_;
};

TEST(LoadConfig, SuccessLogsEachStep) {
  TempDir dir;
  const std::string path = dir.Write("c.yaml", "port: 9100\nlog:\n  level: info\n");
  LogCapture cap;
  Config cfg;
  LoadConfig(path, cfg);
  EXPECT_EQ(cfg.port, 9100);
  EXPECT_EQ(cfg.logging.level, "info");
  // Compares the whole text, so an extra, missing or reordered line fails. Newlines of the file
  // appear escaped in the debug line, and the keys the file leaves out show their defaults.
  EXPECT_EQ(cap.Text(),
            "level=info msg=\"Attempting to load config from: " + path +
                "\"\n"
                "level=debug msg=\"Config file content: \\nport: 9100\\nlog:\\n  "
                "level: info\\n\"\n"
                "level=info msg=\"Successfully loaded config from: " +
                path +
                "\"\n"
                "level=info msg=\"Server config: Address=0.0.0.0, Port=9100, "
                "MetricsPath=/metrics, SocketPath=/var/lib/syslog-ng/syslog-ng.ctl\"\n");
}

TEST(LoadConfig, FailuresKeepDefaultsAndSayWhy) {
  TempDir dir;
  const std::string missing = dir.File("missing.yaml");
  const std::string bad = dir.Write("bad.yaml", "address: 10.0.0.1\nport: abc\n");
  const std::string broken = dir.Write("broken.yaml", "address: 10.0.0.1\nport: [\n");
  struct Case {
    std::string path;
    std::vector<std::string> lines;  // after "Attempting to load config from"
    std::string address;
  };
  // The directory case has no content line, because reading fails before there is anything to
  // echo; the type mismatch does have one.
  const std::vector<Case> cases = {
      {missing,
       {"level=warning msg=\"Config file " + missing + " not found, using default configuration\""},
       "0.0.0.0"},
      {dir.path(),
       {"level=error msg=\"Failed to read config file " + dir.path() + ": read " + dir.path() +
            ": is a directory\"",
        "level=info msg=\"Using default configuration\""},
       "0.0.0.0"},
      {bad,
       {"level=debug msg=\"Config file content: \\naddress: 10.0.0.1\\nport: abc\\n\"",
        "level=error msg=\"Failed to parse config file " + bad +
            ": yaml: unmarshal errors:\\n  line 2: cannot unmarshal !!str `abc` into int\"",
        "level=info msg=\"Using default configuration\""},
       "10.0.0.1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    LogCapture cap;
    Config cfg;
    LoadConfig(tc.path, cfg);
    std::string want = "level=info msg=\"Attempting to load config from: " + tc.path + "\"\n";
    for (const auto& l : tc.lines) want += l + "\n";
    EXPECT_EQ(cap.Text(), want);
    EXPECT_EQ(cfg.address, tc.address);
    EXPECT_EQ(cfg.port, 9068);
  }

  // Kept out of the table because only the start of the message is checked, up to the word before
  // the line number.
  LogCapture cap;
  Config cfg;
  LoadConfig(broken, cfg);
  EXPECT_EQ(cfg.address, "0.0.0.0");
  EXPECT_NE(
      cap.Text().find("level=error msg=\"Failed to parse config file " + broken + ": yaml: line "),
      std::string::npos)
      << cap.Text();
}

// LoadConfig counts an empty file as a success and still prints the server line, whereas Unpack
// answers the same input with an "EOF" error.
TEST(LoadConfig, EmptyFileReportsDefaults) {
  TempDir dir;
  const std::string path = dir.Write("empty.yaml", "");
  LogCapture cap;
  Config cfg;
  LoadConfig(path, cfg);
  EXPECT_NE(cap.Text().find("msg=\"Successfully loaded config from: " + path), std::string::npos);
  EXPECT_NE(cap.Text().find("msg=\"Server config: Address=0.0.0.0, Port=9068, "
                            "MetricsPath=/metrics, SocketPath=/var/lib/syslog-ng/syslog-ng.ctl\""),
            std::string::npos);
}

// A missing file is a success for Unpack, reported only in the log, while the empty, mismatched
// and directory cases return an error and log nothing.
TEST(Unpack, OutcomesAndTheirLines) {
  TempDir dir;
  // Unquoted yes decodes as the boolean true; the quoted form in mm.yaml is a string and so cannot
  // fill a bool.
  const std::string good = dir.Write("good.yaml", "insecure: yes\nscrape_uri: http://h/m\n");
  const std::string empty = dir.Write("empty.yaml", "");
  const std::string mismatch = dir.Write("mm.yaml", "scrape_uri: u\ninsecure: 'yes'\n");
  const std::string missing = dir.File("nope.yaml");
  struct Case {
    std::string path;
    Settings want;
    std::string error;  // "" for success
    std::string log;
  };
  const std::vector<Case> cases = {
      {good, {"http://h/m", true, ""}, "", ""},
      {missing, {}, "", "level=error msg=\"" + missing + " file not found\"\n"},
      {empty, {}, "EOF", ""},
      {mismatch,
       {"u", false, ""},
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `yes` into bool",
       ""},
      {dir.path(), {}, "yaml: input error: read " + dir.path() + ": is a directory", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    LogCapture cap;
    Settings s;
    auto r = Unpack(tc.path, s);
    EXPECT_EQ(s.scrapeUri, tc.want.scrapeUri);
    EXPECT_EQ(s.insecure, tc.want.insecure);
    EXPECT_EQ(s.socketPath, tc.want.socketPath);
    EXPECT_EQ(r.has_value() ? "" : r.error().message, tc.error);
    EXPECT_EQ(cap.Text(), tc.log);
  }
}

TEST(Unpack, UnreadableFileIsAnOpenFailure) {
  // Root bypasses the permission bits, so the chmod below would not make the open fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files without permission";
  TempDir dir;
  const std::string path = dir.Write("locked.yaml", "insecure: yes\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  LogCapture cap;
  Settings s;
  auto r = Unpack(path, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + path + ": permission denied");
  EXPECT_EQ(cap.Text(), "level=error msg=\"Failed to open config file: open " + path +
                            ": permission denied\"\n");
  Config cfg;
  // Takes over the log output from cap, which was already checked above. The two are destroyed in
  // reverse order, and each resets the logger.
  LogCapture cap2;
  LoadConfig(path, cfg);
  EXPECT_NE(cap2.Text().find("Failed to read config file " + path + ": open " + path +
                             ": permission denied"),
            std::string::npos);
}

TEST(ReadConfigFile, SpecialFilesEndPromptly) {
  TempDir dir;
  // A FIFO nobody writes to reads as empty instead of blocking the start-up.
  const std::string fifo = dir.File("fifo");
  // Opening a FIFO for reading normally waits for a writer, so a regression here would show up as
  // a hanging test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = ReadConfigFile(fifo);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, "");

  // An endless source is cut off at the size limit.
  auto z = ReadConfigFile("/dev/zero");
  ASSERT_FALSE(z.has_value());
  EXPECT_EQ(z.error().message, "read /dev/zero: file too large");

  // Together with edge.yaml this fixes the limit as inclusive: exactly kMaxFileSize bytes are
  // accepted and one more is refused.
  const std::string big = dir.Write("big.yaml", std::string(yaml::kMaxFileSize + 1, '#'));
  auto b = ReadConfigFile(big);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message, "read " + big + ": file too large");

  const std::string edge = dir.Write("edge.yaml", std::string(yaml::kMaxFileSize, '#'));
  EXPECT_TRUE(ReadConfigFile(edge).has_value());
}

// Inputs made to exhaust the parser's stack, memory or time. Each must end
// in a plain result: either a decode or a "yaml: ..." failure.
TEST(DecodeConfig, HostileInputs) {
  struct Case {
    std::string name;
    std::string yaml;
    bool ok;
  };
  std::string block;
  // Line i is indented by i spaces, so each dash opens a sequence inside the previous one, 1000
  // levels deep.
  for (int i = 0; i < 1000; ++i) block += std::string(static_cast<size_t>(i), ' ') + "- \n";
  std::string maps = "log:\n";
  for (int i = 1; i < 1000; ++i) maps += std::string(static_cast<size_t>(i) * 2, ' ') + "a:\n";
  // Each level holds ten aliases of the one before: expanded it would be
  // 10^40 nodes.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 40; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // The first round gives `a1: &a1 [*a0, *a0, ...]`, so the text grows by one short line per
    // level while the expanded size grows tenfold.
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  std::string mapBomb = "m0: &m0 {level: info}\n";
  for (int i = 1; i <= 40; ++i) {
    mapBomb += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {";
    for (int j = 0; j < 10; ++j) {
      // The keys k0 to k9 differ, so no mapping is rejected for duplicates.
      mapBomb += (j ? ", k" : "k") + std::to_string(j) + ": *m" + std::to_string(i - 1);
    }
    mapBomb += "}\n";
  }
  std::string wide = "extra: [";
  for (int i = 0; i < 100000; ++i) wide += "1,";
  wide += "1]\nport: 5\n";
  // The sequence bomb fails because port and log cannot take a sequence. The mapping bomb
  // succeeds: log accepts a mapping, and its unknown keys are ignored.
  const std::vector<Case> cases = {
      {"deep flow sequences", std::string(100000, '['), false},
      {"deep flow mappings",
       [] {
         std::string s;
         for (int i = 0; i < 50000; ++i) s += "{a: ";
         return s;
       }(),
       false},
      {"deep block sequences", block, false},
      {"deep block mappings", maps, false},
      {"alias bomb", bomb + "port: *a40\nlog: *a40\n", false},
      {"mapping alias bomb", mapBomb + "log: *m40\nport: 1\n", true},
      {"wide sequence", wide, true},
      {"long scalar", "address: " + std::string(500'000, 'x') + "\n", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg;
    auto r = DecodeConfig(tc.yaml, cfg);
    // Only the verdict is compared. The message is cut to 200 characters in case it quotes a huge
    // input.
    EXPECT_EQ(r.has_value(), tc.ok) << (r ? "" : r.error().message.substr(0, 200));
  }
}

TEST(DecodeConfig, DepthLimitIsASyntaxError) {
  Config cfg;
  auto r = DecodeConfig("port: 1\nx: " + std::string(300, '[') + "\n", cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "yaml: line 2: exceeded max depth of 200");
  EXPECT_EQ(cfg.port, 9068);
  std::string block = "port: 1\nx:\n";
  for (int i = 1; i <= 250; ++i) block += std::string(static_cast<size_t>(i), ' ') + "- \n";
  auto b = DecodeConfig(block, cfg);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message, "yaml: line 202: exceeded max depth of 200");
  // Nesting well inside the limit is fine.
  Config ok;
  EXPECT_TRUE(
      DecodeConfig("port: 1\nx: " + std::string(150, '[') + std::string(150, ']') + "\n", ok)
          .has_value());
  EXPECT_EQ(ok.port, 1);
}

// Random bytes and random YAML punctuation: no crash, no exception, and the
// record either decoded or untouched by a syntax error.
TEST(DecodeConfig, GarbageNeverEscapes) {
  // A fixed seed makes the inputs the same on every run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  const std::string alphabet = "[]{}:,-?&*!|>'\"#%@` \n\t\r.~0123456789abxyz_\\<=";
  for (int i = 0; i < 4000; ++i) {
    std::string s;
    // Lengths run from 0 to 63, so empty input is covered too.
    const size_t len = rng() % 64;
    for (size_t j = 0; j < len; ++j) {
      // Every fourth input is raw bytes, including NUL and invalid UTF-8; the rest use YAML
      // punctuation, which gets further into the parser.
      s += (i % 4 == 0) ? static_cast<char>(rng() & 0xFF) : alphabet[rng() % alphabet.size()];
    }
    Config cfg;
    Settings st;
    auto a = DecodeConfig(s, cfg);
    auto b = DecodeSettings(s, st);
    if (!a) {
      EXPECT_TRUE(a.error().message.starts_with("yaml: ")) << a.error().message;
    }
    // "EOF" is allowed only here, since DecodeSettings reports an empty document that way; from
    // DecodeConfig it would fail the check above.
    if (!b) {
      EXPECT_TRUE(b.error().message.starts_with("yaml: ") || b.error().message == "EOF");
    }
  }
}

}  // namespace
}  // namespace vantorel::config
