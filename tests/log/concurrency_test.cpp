#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/format.hpp"
#include "log/logger.hpp"
#include "log/rotator.hpp"
#include "support/support.hpp"

namespace vantorel::log {
namespace {

using vantorel::testing::Exists;
using vantorel::testing::ReadFile;
using vantorel::testing::TempDir;

constexpr int kThreads = 8;
const std::string kPayload(100, 'x');

// Logs from many threads at once; returns per thread the line numbers found
// in the log files, after checking that every line is whole and unique.
std::vector<std::set<int>> LogFromThreads(const std::string& base, int64_t maxSize, int lines) {
  ResetForTesting();
  Init(NewFileRotator(base, maxSize, int64_t{3600} * 1'000'000'000), "info");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, lines] {
      for (int n = 0; n < lines; ++n) Info("worker {} line {} {}", t, n, kPayload);
    });
  }
  for (std::thread& th : threads) th.join();
  ResetForTesting();

  EXPECT_FALSE(Exists(base + ".5"));
  const std::regex shape("\\[INFO\\] \\S+  \\[\\S+:\\d+\\]:  worker (\\d+) line (\\d+) x{100}");
  std::vector<std::set<int>> seen(kThreads);
  for (int n = 0; n <= 4; ++n) {
    const std::string name = n == 0 ? base : base + "." + std::to_string(n);
    if (!Exists(name)) continue;
    const std::string text = ReadFile(name);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << name;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(pos, end - pos);
      std::smatch m;
      if (!std::regex_match(line, m, shape)) {
        ADD_FAILURE() << "broken line in " << name << ": " << line;
      } else {
        EXPECT_TRUE(seen[std::stoi(m[1])].insert(std::stoi(m[2])).second) << "twice: " << line;
      }
      pos = end + 1;
    }
  }
  return seen;
}

TEST(LoggerConcurrency, EveryLineLandsWholeInExactlyOneFile) {
  TempDir dir;
  const std::string base = dir.File("app.log");
  constexpr int kLines = 200;
  // About 260 KB in files of 80 KB: a few rotations, nothing deleted yet.
  const auto seen = LogFromThreads(base, 80'000, kLines);
  EXPECT_TRUE(Exists(base + ".1"));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t].size(), size_t{kLines}) << "worker " << t;
}

TEST(LoggerConcurrency, ConstantRotationKeepsTheNewestLines) {
  TempDir dir;
  const std::string base = dir.File("app.log");
  constexpr int kLines = 300;
  // Files of about 2 KB: hundreds of rotations; only the newest five files stay.
  const auto seen = LogFromThreads(base, 2'000, kLines);
  EXPECT_TRUE(Exists(base + ".4"));
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    total += seen[t].size();
    // What survives of one thread is the tail of its lines, without a gap.
    if (seen[t].empty()) continue;
    EXPECT_EQ(*seen[t].rbegin(), kLines - 1) << "worker " << t;
    EXPECT_EQ(static_cast<int>(seen[t].size()), kLines - *seen[t].begin()) << "worker " << t;
  }
  EXPECT_GE(total, size_t{4 * 2'000 / 180});
}

}  // namespace
}  // namespace vantorel::log
