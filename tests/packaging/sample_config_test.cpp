// The configuration file the package installs must decode cleanly in both
// passes and hold every key at the built-in default, so installing the
// package changes nothing until the operator edits it.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/load.hpp"
#include "support/support.hpp"

namespace vantorel::config {
namespace {

std::string SampleText() {
  return vantorel::testing::ReadFile(VANTOREL_SOURCE_DIR "/packaging/vantorel.yaml");
}

TEST(SampleConfig, SetsEveryKeyToItsDefault) {
  // Start from a record unlike the defaults: a key missing from the file, or
  // misspelt and so skipped, leaves its field here and fails the comparison.
  Config cfg;
  cfg.logging = LoggerConfig{"x", "x", "x", 1};
  cfg.address = "x";
  cfg.port = 1;
  cfg.metricsPath = "x";
  cfg.socket.path = "x";

  auto decoded = DecodeConfig(SampleText(), cfg);
  ASSERT_TRUE(decoded) << decoded.error().message;

  const Config& d = DefaultConfig();
  EXPECT_EQ(cfg.address, d.address);
  EXPECT_EQ(cfg.port, d.port);
  EXPECT_EQ(cfg.metricsPath, d.metricsPath);
  EXPECT_EQ(cfg.socket.path, d.socket.path);
  EXPECT_EQ(cfg.logging.level, d.logging.level);
  EXPECT_EQ(cfg.logging.logPath, d.logging.logPath);
  EXPECT_EQ(cfg.logging.maxSize, d.logging.maxSize);
  EXPECT_EQ(cfg.logging.maxAge, d.logging.maxAge);
}

TEST(SampleConfig, HasADocumentForTheSettingsPass) {
  // A file of comments only would fail here with "EOF" on every start.
  Settings s;
  auto unpacked = DecodeSettings(SampleText(), s);
  ASSERT_TRUE(unpacked) << unpacked.error().message;
  EXPECT_EQ(s.scrapeUri, "");
  EXPECT_FALSE(s.insecure);
  EXPECT_EQ(s.socketPath, "");
}

}  // namespace
}  // namespace vantorel::config
